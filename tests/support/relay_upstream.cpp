#include "support/relay_upstream.h"

#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

namespace lumetra::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string statusLine(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

std::string headerBlock(const HeaderList& headers) {
  std::string out;
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out;
}
}  // namespace

std::string Seen::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return {};
}

std::size_t Seen::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += sameName(k, name) ? 1 : 0;
  return n;
}

bool ServiceExchange::reply(int status, const HeaderList& headers, std::string_view body) {
  std::string out = statusLine(status) + headerBlock(headers);
  bool bodyless = status == 204 || status == 304 || status / 100 == 1;
  if (!bodyless) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  if (!bodyless && request().method != "HEAD") out += body;
  return write(out);
}

bool ServiceExchange::beginChunked(int status, const HeaderList& headers) {
  return write(statusLine(status) + headerBlock(headers) + "Transfer-Encoding: chunked\r\n\r\n");
}

bool ServiceExchange::chunk(std::string_view data) {
  if (data.empty()) return true;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return write(std::string(size) + std::string(data) + "\r\n");
}

bool ServiceExchange::endChunked() { return write("0\r\n\r\n"); }

struct Upstream::Impl {
  Handler handler;
  std::optional<ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::thread acceptThread;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::vector<Seen> seen;
  std::map<std::size_t, int> live;  // connection serial -> descriptor
  std::size_t accepted = 0;
  std::size_t broken = 0;

  template <class Stream>
  class Exchange final : public ServiceExchange {
   public:
    Exchange(Stream& stream, tcp::socket& socket, http::request<http::string_body>& raw, Seen seen)
        : stream_(stream), socket_(socket), raw_(raw), seen_(std::move(seen)) {}
    const Seen& request() const override { return seen_; }
    bool write(std::string_view bytes) override {
      beast::error_code ec;
      asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ec);
      return !ec;
    }
    void close() override { ended = true; }
    void reset() override {
      ended = true;
      resetting = true;
    }
    void websocketEcho() override {
      ended = true;
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        beast::websocket::stream<tcp::socket&> ws(socket_);
        beast::error_code ec;
        ws.accept(raw_, ec);
        while (!ec) {
          beast::flat_buffer message;
          ws.read(message, ec);
          if (ec) break;
          ws.text(ws.got_text());
          ws.write(message.data(), ec);
        }
      }
    }
    bool ended = false;
    bool resetting = false;

   private:
    Stream& stream_;
    tcp::socket& socket_;
    http::request<http::string_body>& raw_;
    Seen seen_;
  };

  // Serves requests until the connection ends. True when the handler asked for a reset.
  template <class Stream>
  bool serve(Stream& stream, tcp::socket& socket, std::size_t serial) {
    beast::flat_buffer buffer;
    buffer.reserve(1 << 16);  // Beast reads only as much as there is room for
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      parser.header_limit(8 << 20);
      beast::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) {
        if (ec != http::error::end_of_stream && !stopping) {
          std::lock_guard lock(mu);
          ++broken;
        }
        return false;
      }
      auto& raw = parser.get();
      Seen s;
      s.method = std::string(raw.method_string());
      s.target = std::string(raw.target());
      for (const auto& f : raw) s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      s.body = raw.body();
      s.connection = serial;
      {
        std::lock_guard lock(mu);
        seen.push_back(s);
      }
      Exchange<Stream> exchange(stream, socket, raw, std::move(s));
      handler(exchange);
      if (exchange.resetting) return true;
      if (exchange.ended || !parser.keep_alive()) return false;
    }
  }

  void connection(tcp::socket socket, std::size_t serial) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    bool reset = false;
    if (tls) {
      ssl::stream<tcp::socket&> stream(socket, *tls);
      beast::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) reset = serve(stream, socket, serial);
    } else {
      reset = serve(socket, socket, serial);
    }
    {
      std::lock_guard lock(mu);
      live.erase(serial);
    }
    beast::error_code ec;
    if (reset) {
      socket.set_option(asio::socket_base::linger(true, 0), ec);  // close with a reset
    } else {
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
    socket.close(ec);
  }

  void acceptLoop() {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      if (stopping) return;
      if (ec) continue;
      std::lock_guard lock(mu);
      std::size_t serial = ++accepted;
      live[serial] = socket.native_handle();
      threads.emplace_back([this, s = std::move(socket), serial]() mutable { connection(std::move(s), serial); });
    }
  }
};

Upstream::Upstream(Handler handler, std::optional<Tls> tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certFile);
    impl_->tls->use_private_key_file(tls->keyFile, ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

Upstream::~Upstream() {
  impl_->stopping = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptThread.join();
  {
    std::lock_guard lock(impl_->mu);
    for (auto [serial, fd] : impl_->live) ::shutdown(fd, SHUT_RDWR);
  }
  // No thread is added any more: the list can be walked without the lock.
  for (auto& t : impl_->threads) t.join();
}

unsigned short Upstream::port() const { return impl_->port; }

std::string Upstream::address() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<Seen> Upstream::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t Upstream::accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t Upstream::open() const {
  std::lock_guard lock(impl_->mu);
  return impl_->live.size();
}

std::size_t Upstream::broken() const {
  std::lock_guard lock(impl_->mu);
  return impl_->broken;
}

bool Upstream::waitFor(const std::function<bool(const Upstream&)>& condition, std::chrono::milliseconds limit) const {
  return eventually([&] { return condition(*this); }, limit);
}

}  // namespace lumetra::test
