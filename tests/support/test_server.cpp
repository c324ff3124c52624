#include "support/test_server.h"

#include <strings.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <stdexcept>
#include <stop_token>

#include "core/context.h"
#include "core/loopback_server.h"

namespace lumetra::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

template <class Message>
void setHead(Message& res, const Reply& reply, bool keepAlive) {
  res.result(static_cast<unsigned>(reply.status));
  if (!reply.reason.empty()) res.reason(reply.reason);
  for (const auto& [name, value] : reply.headers.list) res.insert(name, value);
  res.keep_alive(keepAlive);
}

}  // namespace

struct TestServer::Impl {
  std::unique_ptr<LoopbackServer> server;
  unsigned short port = 0;

  mutable std::mutex mu;
  std::map<std::string, Handler, std::less<>> routes;
  Handler fallback;
  std::vector<Request> requests;
  std::size_t connections = 0;

  void serve(tcp::socket& socket, std::stop_token stop);
  Reply answer(const Request& request);
  // False when the connection can't carry on (write failed or the server is stopping).
  bool write(tcp::socket& socket, Reply& reply, bool head, unsigned version, bool& keepAlive, std::stop_token stop);
};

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

void TestServer::Impl::serve(tcp::socket& socket, std::stop_token stop) {
  {
    std::lock_guard lock(mu);
    ++connections;
  }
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
    if (reply.delay.count() > 0 && !sleepFor(stop, reply.delay)) return;
    if (reply.hangUp) return;
    bool keepAlive = req.keep_alive() && strcasecmp(reply.headers.get("Connection").c_str(), "close") != 0;
    if (!write(socket, reply, req.method() == http::verb::head, req.version(), keepAlive, stop) || !keepAlive) return;
  }
}

bool TestServer::Impl::write(tcp::socket& socket, Reply& reply, bool head, unsigned version, bool& keepAlive,
                             std::stop_token stop) {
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
      if (!first && reply.pause.count() > 0 && !sleepFor(stop, reply.pause)) return false;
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
  auto server = LoopbackServer::start({}, [&s](tcp::socket& socket, std::stop_token stop) { s.serve(socket, stop); });
  if (!server) throw std::runtime_error(server.error().text);
  s.server = std::move(*server);
  s.port = s.server->port();
}

TestServer::TestServer(Handler fallback) : TestServer() { this->fallback(std::move(fallback)); }

TestServer::~TestServer() { stop(); }

void TestServer::stop() { impl_->server->stop(); }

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
