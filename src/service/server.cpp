#include "service/server.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/loopback_server.h"
#include "core/text.h"

namespace lumetra::service {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;

// A socket whose reads and writes give up after a time without progress. Asio's own
// blocking calls would wait forever, so each call waits with poll() first.
class TimedStream {
 public:
  TimedStream(tcp::socket& socket, std::chrono::milliseconds limit) : socket_(socket), limit_(limit) {}

  using executor_type = tcp::socket::executor_type;
  executor_type get_executor() { return socket_.get_executor(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (!ready(POLLIN, ec)) return 0;
    return socket_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (!ready(POLLOUT, ec)) return 0;
    return socket_.write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  bool ready(short events, boost::system::error_code& ec) {
    pollfd p{socket_.native_handle(), events, 0};
    for (;;) {
      const int n = ::poll(&p, 1, static_cast<int>(limit_.count()));
      if (n > 0) return true;  // readable, writable, or closed: the call itself tells which
      if (n == 0) {
        ec = net::error::timed_out;
        return false;
      }
      if (errno != EINTR) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  tcp::socket& socket_;
  std::chrono::milliseconds limit_;
};

bool peerGone(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  return false;
}

Answer withDefaults(Answer a) {
  if (!a.headers.has("Cache-Control")) a.headers.set("Cache-Control", "no-store");
  if (!a.headers.has("X-Content-Type-Options")) a.headers.set("X-Content-Type-Options", "nosniff");
  return a;
}

}  // namespace

std::optional<std::string> Incoming::param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

Answer Answer::json(int status, const Json& body) {
  Answer a;
  a.status = status;
  a.headers.set("Content-Type", "application/json");
  a.body = dumpJson(body);
  return a;
}

Answer Answer::text(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers.set("Content-Type", "text/plain; charset=utf-8");
  a.body = std::move(body);
  return a;
}

Answer Answer::html(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers.set("Content-Type", "text/html; charset=utf-8");
  a.body = std::move(body);
  return a;
}

struct HttpServer::Impl {
  Options options;
  Handler handler;
  std::shared_ptr<Logger> log;
  std::unique_ptr<LoopbackServer> connections;

  void serve(tcp::socket& socket, std::stop_token stop);
};

namespace {

class ChunkSink : public EventSink {
 public:
  ChunkSink(TimedStream& stream, std::stop_token stop) : stream_(stream), stop_(std::move(stop)) {}
  bool write(std::string_view data) override {
    if (stop_.stop_requested() || failed_) return false;
    if (data.empty()) return true;  // an empty chunk would end the answer
    boost::system::error_code ec;
    net::write(stream_, http::make_chunk(net::buffer(data.data(), data.size())), ec);
    failed_ = static_cast<bool>(ec);
    return !failed_;
  }
  std::stop_token stopping() const override { return stop_; }
  bool failed() const { return failed_; }

 private:
  TimedStream& stream_;
  std::stop_token stop_;
  bool failed_ = false;
};

template <class Message>
void setHead(Message& res, const Answer& a, unsigned version, bool keepAlive) {
  res.version(version);
  res.result(static_cast<unsigned>(a.status));
  for (const auto& [name, value] : a.headers.list) res.insert(name, value);
  res.keep_alive(keepAlive);
}

}  // namespace

void HttpServer::Impl::serve(tcp::socket& socket, std::stop_token stop) {
  TimedStream stream(socket, options.idle);
  beast::flat_buffer buffer;
  const int fd = socket.native_handle();
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(options.maxBody);
    parser.header_limit(kHeaderLimit);
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (ec == http::error::header_limit) {
        http::response<http::string_body> res{http::status::request_header_fields_too_large, 11};
        res.body() = "too large\n";
        res.keep_alive(false);
        res.prepare_payload();
        http::write(stream, res, ec);
      }
      return;
    }
    if (strcasecmp(std::string(parser.get()[http::field::expect]).c_str(), "100-continue") == 0) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      http::write(stream, cont, ec);
      if (ec) return;
    }
    if (!parser.is_done()) http::read(stream, buffer, parser, ec);
    const auto& req = parser.get();
    if (ec) {
      if (ec == http::error::body_limit) {
        Answer a = withDefaults(Answer::json(413, Json{{"error", "that is too big"}}));
        http::response<http::string_body> res;
        setHead(res, a, req.version(), false);
        res.body() = a.body;
        res.prepare_payload();
        http::write(stream, res, ec);
      }
      return;
    }

    Incoming in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    const std::size_t q = in.target.find('?');
    in.path = in.target.substr(0, q);
    if (q != std::string::npos) in.query = in.target.substr(q + 1);
    for (const auto& field : req) in.headers.add(std::string(field.name_string()), std::string(field.value()));
    in.body = req.body();
    in.gone = [fd] { return peerGone(fd); };

    const auto started = std::chrono::steady_clock::now();
    Answer answer;
    try {
      answer = handler(in);
    } catch (const std::exception& e) {
      log->error("handler failed", {{"path", in.path}, {"err", e.what()}});
      answer = Answer::json(500, Json{{"error", "the service failed"}});
    }
    answer = withDefaults(std::move(answer));
    const bool head = req.method() == http::verb::head;
    if (log->enabled(LogLevel::info)) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      log->info("request", {{"method", in.method},
                            {"path", in.path},
                            {"status", std::to_string(answer.status)},
                            {"ms", std::to_string(ms.count())}});
    }
    if (stop.stop_requested()) return;

    if (answer.stream && !head) {
      http::response<http::empty_body> res;
      setHead(res, answer, req.version(), false);
      res.chunked(true);
      http::response_serializer<http::empty_body> sr{res};
      http::write_header(stream, sr, ec);
      if (ec) return;
      ChunkSink sink(stream, stop);
      answer.stream(sink);
      if (!sink.failed()) net::write(stream, http::make_chunk_last(), ec);
      return;
    }

    const bool keepAlive = req.keep_alive() && !answer.stream;
    http::response<http::string_body> res;
    setHead(res, answer, req.version(), keepAlive);
    if (head) {
      res.content_length(answer.body.size());
      http::response_serializer<http::string_body> sr{res};
      http::write_header(stream, sr, ec);
    } else {
      res.body() = std::move(answer.body);
      res.prepare_payload();
      http::write(stream, res, ec);
    }
    if (ec || !keepAlive) return;
  }
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<HttpServer>> HttpServer::start(Options options, Handler handler, std::shared_ptr<Logger> log) {
  std::unique_ptr<HttpServer> server(new HttpServer());
  Impl& s = *server->impl_;
  s.options = options;
  s.handler = std::move(handler);
  s.log = std::move(log);
  auto connections = LoopbackServer::start(
      {.port = options.port, .reuseAddress = true, .maxConnections = options.maxConnections},
      [&s](tcp::socket& socket, std::stop_token stop) { s.serve(socket, std::move(stop)); });
  if (!connections) return fail(connections.error());
  s.connections = std::move(*connections);
  return server;
}

HttpServer::~HttpServer() { stop(); }

unsigned short HttpServer::port() const { return impl_->connections->port(); }

void HttpServer::stop() {
  if (impl_->connections) impl_->connections->stop();
}

}  // namespace lumetra::service
