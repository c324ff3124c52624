#include "support/test_server.h"

#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "core/context.h"

namespace lumetra::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// One accepted connection. Its thread owns the socket; the server's destructor only
// shuts the descriptor down (under the lock) to end a blocking read or write.
struct Connection {
  std::mutex mu;
  int fd = -1;  // -1 once the serving thread has closed the socket
  std::atomic<bool> finished{false};
  std::thread thread;
};

template <class Message>
void setHead(Message& res, const Reply& reply, bool keepAlive) {
  res.result(static_cast<unsigned>(reply.status));
  if (!reply.reason.empty()) res.reason(reply.reason);
  for (const auto& [name, value] : reply.headers.list) res.insert(name, value);
  res.keep_alive(keepAlive);
}

}  // namespace

struct TestServer::Impl {
  net::io_context ioc;  // never run: every operation here is synchronous
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::stop_source stop;
  std::thread acceptThread;
  std::list<std::unique_ptr<Connection>> conns;  // the accept thread's until it is joined

  mutable std::mutex mu;
  std::map<std::string, Handler, std::less<>> routes;
  Handler fallback;
  std::vector<Request> requests;
  std::size_t connections = 0;

  void acceptLoop();
  void serve(tcp::socket& socket);
  Reply answer(const Request& request);
  // False when the connection can't carry on (write failed or the server is stopping).
  bool write(tcp::socket& socket, Reply& reply, bool head, unsigned version, bool& keepAlive);
};

void TestServer::Impl::acceptLoop() {
  while (!stop.stop_requested()) {
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (stop.stop_requested()) break;
    if (ec) {
      sleepFor(stop.get_token(), std::chrono::milliseconds(5));
      continue;
    }
    // Threads of closed connections are joined as new ones come.
    std::erase_if(conns, [](const std::unique_ptr<Connection>& c) {
      if (!c->finished.load()) return false;
      c->thread.join();
      return true;
    });
    {
      std::lock_guard lock(mu);
      ++connections;
    }
    auto conn = std::make_unique<Connection>();
    Connection* c = conn.get();
    c->fd = socket.native_handle();
    c->thread = std::thread([this, c, s = std::move(socket)]() mutable {
      serve(s);
      std::lock_guard lock(c->mu);
      boost::system::error_code ignored;
      s.shutdown(tcp::socket::shutdown_both, ignored);
      s.close(ignored);
      c->fd = -1;
      c->finished.store(true);
    });
    conns.push_back(std::move(conn));
  }
}

Reply TestServer::Impl::answer(const Request& request) {
  Handler handler;
  {
    std::lock_guard lock(mu);
    requests.push_back(request);
    if (auto it = routes.find(request.path()); it != routes.end()) {
      handler = it->second;
    } else {
      handler = fallback;
    }
  }
  if (!handler) return Reply{404, "not found"};
  try {
    return handler(request);
  } catch (const std::exception& e) {
    return Reply{500, std::string("handler failed: ") + e.what()};
  }
}

void TestServer::Impl::serve(tcp::socket& socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1u << 20);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();

    Request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.body = req.body();

    Reply reply = answer(request);
    if (reply.delay.count() > 0 && !sleepFor(stop.get_token(), reply.delay)) return;
    if (reply.hangUp) return;
    bool keepAlive = req.keep_alive() && strcasecmp(reply.headers.get("Connection").c_str(), "close") != 0;
    if (!write(socket, reply, req.method() == http::verb::head, req.version(), keepAlive) || !keepAlive) return;
  }
}

bool TestServer::Impl::write(tcp::socket& socket, Reply& reply, bool head, unsigned version,
                             bool& keepAlive) {
  boost::system::error_code ec;
  if (!reply.chunks.empty()) {
    http::response<http::empty_body> res;
    res.version(version);
    setHead(res, reply, keepAlive);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    http::write_header(socket, sr, ec);
    if (ec) return false;
    bool first = true;
    for (const auto& chunk : reply.chunks) {
      if (chunk.empty()) continue;  // an empty chunk would end the body
      if (!first && reply.pause.count() > 0 && !sleepFor(stop.get_token(), reply.pause)) return false;
      first = false;
      net::write(socket, http::make_chunk(net::buffer(chunk)), ec);
      if (ec) return false;
    }
    net::write(socket, http::make_chunk_last(), ec);
    return !ec;
  }

  http::response<http::string_body> res;
  res.version(version);
  setHead(res, reply, keepAlive);
  const std::size_t size = reply.body.size();
  res.body() = std::move(reply.body);
  if (reply.headers.has("Content-Length")) {
    // A scripted length is sent as it stands; a body that doesn't match it ends the
    // connection after the write.
    if (reply.headers.get("Content-Length") != std::to_string(size)) keepAlive = false;
  } else if (head) {
    res.content_length(size);
  } else {
    res.prepare_payload();
  }
  res.keep_alive(keepAlive);
  http::response_serializer<http::string_body> sr{res};
  if (head) {
    http::write_header(socket, sr, ec);
  } else {
    http::write(socket, sr, ec);
  }
  return !ec;
}

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.bind(endpoint);
  s.acceptor.listen(net::socket_base::max_listen_connections);
  s.port = s.acceptor.local_endpoint().port();
  s.acceptThread = std::thread([&s] { s.acceptLoop(); });
}

TestServer::TestServer(Handler fallback) : TestServer() { this->fallback(std::move(fallback)); }

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  Impl& s = *impl_;
  if (s.stop.stop_requested()) return;
  s.stop.request_stop();
  {
    // Wakes the blocking accept; the loop sees the stop and ends without counting it.
    tcp::socket wake(s.ioc);
    boost::system::error_code ec;
    wake.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), s.port), ec);
    s.acceptThread.join();
  }
  boost::system::error_code ec;
  s.acceptor.close(ec);
  for (auto& c : s.conns) {
    std::lock_guard lock(c->mu);
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& c : s.conns) c->thread.join();
}

void TestServer::route(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[std::move(path)] = std::move(handler);
}

void TestServer::fallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::string TestServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
unsigned short TestServer::port() const { return impl_->port; }

std::vector<Request> TestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t TestServer::requestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

std::size_t TestServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

void TestServer::clearRecords() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
  impl_->connections = 0;
}

}  // namespace lumetra::test
