#include "support/relay_page.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <random>

namespace lumetra::test {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

std::string Answer::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

std::size_t Answer::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) {
    n += k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0 ? 1 : 0;
  }
  return n;
}

PageClient::PageClient(unsigned short port) : PageClient() { connect(port); }

PageClient::PageClient() { fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool PageClient::connect(unsigned short port) {
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

PageClient::~PageClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool PageClient::send(std::string_view bytes) {
  auto deadline = Clock::now() + kWait;
  while (!bytes.empty()) {
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    auto left = std::chrono::duration_cast<Limit>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  return true;
}

bool PageClient::readMore(Limit limit) {
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (ready <= 0) return false;
  char buf[65536];
  auto n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  in_.append(buf, static_cast<std::size_t>(n));
  return true;
}

void PageClient::begin(bool head) {
  parser_.emplace();
  parser_->body_limit(boost::none);
  parser_->header_limit(16 << 20);
  parser_->eager(true);
  if (head) parser_->skip(true);
  current_ = Answer{};
  feed();
}

void PageClient::feed() {
  boost::beast::error_code ec;
  while (!in_.empty() && !parser_->is_done()) {
    auto used = parser_->put(boost::asio::buffer(in_), ec);
    in_.erase(0, used);
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec) return;
    if (used == 0) break;
  }
  if (eof_ && !parser_->is_done() && parser_->got_some() && !ec) parser_->put_eof(ec);
  if (parser_->is_header_done() && current_.status == 0) {
    const auto& m = parser_->get();
    current_.status = m.result_int();
    for (const auto& f : m) current_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  if (parser_->is_header_done()) {
    const auto& body = parser_->get().body();
    current_.body.append(body, current_.body.size());
    if (parser_->is_done()) current_.keepAlive = parser_->keep_alive();
  }
}

bool PageClient::headerDone() const { return parser_ && parser_->is_header_done(); }
bool PageClient::done() const { return parser_ && parser_->is_done(); }

bool PageClient::receive(const std::function<bool(const Answer&)>& until, Limit limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    feed();
    if (parser_->is_header_done() && until(current_)) return true;
    if (parser_->is_done()) return false;
    auto left = std::chrono::duration_cast<Limit>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (!readMore(left) && eof_) {
      feed();
      return parser_->is_header_done() && until(current_);
    }
  }
}

std::optional<Answer> PageClient::answer(bool head, Limit limit) {
  begin(head);
  if (!receive([&](const Answer&) { return parser_->is_done(); }, limit)) return std::nullopt;
  return current_;
}

bool PageClient::closed(Limit limit) {
  auto deadline = Clock::now() + limit;
  in_.clear();
  while (!eof_) {
    auto left = std::chrono::duration_cast<Limit>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    readMore(left);
    in_.clear();
  }
  return true;
}

void PageClient::shutdownSend() { ::shutdown(fd_, SHUT_WR); }

void PageClient::reset() {
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

bool PageClient::sendText(std::string_view text) {
  std::string frame;
  frame += static_cast<char>(0x81);
  if (text.size() < 126) {
    frame += static_cast<char>(0x80 | text.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((text.size() >> 8) & 0xff);
    frame += static_cast<char>(text.size() & 0xff);
  }
  std::mt19937 rng(static_cast<unsigned>(text.size()));
  char mask[4];
  for (auto& m : mask) m = static_cast<char>(rng() & 0xff);
  frame.append(mask, 4);
  for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return send(frame);
}

std::optional<std::string> PageClient::readText(Limit limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (in_.size() >= 2) {
      std::size_t len = static_cast<unsigned char>(in_[1]) & 0x7f;
      std::size_t start = 2;
      if (len == 126 && in_.size() >= 4) {
        len = (static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]);
        start = 4;
      }
      if (len != 126 && in_.size() >= start + len) {
        std::string text = in_.substr(start, len);
        in_.erase(0, start + len);
        return text;
      }
    }
    auto left = std::chrono::duration_cast<Limit>(deadline - Clock::now());
    if (left.count() <= 0 || !readMore(left)) return std::nullopt;
  }
}

std::string rawRequest(std::string_view method, std::string_view target, std::string_view host,
                       const HeaderList& headers, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace lumetra::test
