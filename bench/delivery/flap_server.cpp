#include "flap_server.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "core/context.h"
#include "core/json.h"

namespace lumetra::bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

std::string_view faultName(Fault f) {
  switch (f) {
    case Fault::none: return "none";
    case Fault::down: return "down";
    case Fault::errors: return "errors";
    case Fault::stall: return "stall";
    case Fault::unauthorized: return "unauthorized";
    case Fault::signedOut: return "signed-out";
    case Fault::cut: return "cut";
  }
  return "?";
}

std::string_view cutName(Cut c) {
  switch (c) {
    case Cut::body: return "body";
    case Cut::head: return "head";
    case Cut::status: return "status";
  }
  return "?";
}

namespace {

// One accepted connection. Its thread owns the socket; going away only shuts the
// descriptor down (under the lock) to end a blocking read or write.
struct Connection {
  std::mutex mu;
  int fd = -1;  // -1 once the serving thread has closed the socket
  std::atomic<bool> finished{false};
  std::thread thread;
};

std::string bearer(const http::request<http::string_body>& req) {
  const auto it = req.find(http::field::authorization);
  if (it == req.end()) return {};
  const std::string_view v(it->value().data(), it->value().size());
  return v.starts_with("Bearer ") ? std::string(v.substr(7)) : std::string();
}

}  // namespace

struct FlapServer::Impl {
  FlapOptions options;
  unsigned short port = 0;
  std::stop_source stop;
  std::atomic<bool> listening{true};  // what the schedule wants
  net::io_context ioc;                // never run: every operation here is synchronous
  tcp::acceptor acceptor{ioc};        // the accept thread's alone once it runs
  std::thread acceptThread;
  std::thread scheduleThread;

  std::mutex connsMu;  // taken before a connection's own lock, never after `mu`
  std::list<std::unique_ptr<Connection>> conns;

  mutable std::mutex mu;  // guards what follows
  bool calmed = false;
  Fault current = Fault::none;
  FlapRecord rec;
  std::set<std::string> live, ended;  // tokens handed out, and those whose sign-in ended
  std::map<std::string, int> polls;   // device code -> token polls so far
  long long codes = 0;
  unsigned cutTurn = 0;

  bool open();
  void acceptLoop();
  void scheduleLoop();
  void enter(Fault f);
  void dropConnections();
  void serve(tcp::socket& socket);
  // False when the connection ends here.
  bool answer(tcp::socket& socket, const http::request<http::string_body>& req);
  bool moment(tcp::socket& socket, const http::request<http::string_body>& req, Fault f,
              Clock::time_point arrival);
  bool cutShort(tcp::socket& socket, const http::request<http::string_body>& req, const std::string& path,
                Clock::time_point arrival);
  // True when the answer was written whole.
  bool write(tcp::socket& socket, const http::request<http::string_body>& req, int status, std::string body,
             bool signedOutHeader = false);
  // True when the connection carries on.
  bool reply(tcp::socket& socket, const http::request<http::string_body>& req, int status, std::string body,
             bool signedOutHeader = false) {
    return write(socket, req, status, std::move(body), signedOutHeader) && req.keep_alive();
  }
  void count(const std::string& key) {
    std::lock_guard lock(mu);
    ++rec.answers[key];
  }
  Fault fault() const {
    std::lock_guard lock(mu);
    return current;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

bool FlapServer::Impl::open() {
  boost::system::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    acceptor.close(ec);
    return false;
  }
  if (port == 0) port = acceptor.local_endpoint().port();  // later openings take the same port
  return true;
}

void FlapServer::Impl::acceptLoop() {
  const std::stop_token token = stop.get_token();
  while (!token.stop_requested()) {
    boost::system::error_code ec;
    const bool want = listening.load();
    if (want && !acceptor.is_open() && !open()) {
      sleepFor(token, 5ms);
      continue;
    }
    if (!want && acceptor.is_open()) acceptor.close(ec);
    if (!acceptor.is_open()) {
      sleepFor(token, 2ms);
      continue;
    }
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 5) <= 0) continue;
    tcp::socket socket(ioc);
    acceptor.accept(socket, ec);
    if (ec) continue;
    if (!listening.load()) {  // went away between the poll and the accept
      socket.close(ec);
      std::lock_guard lock(mu);
      ++rec.dropped;
      continue;
    }
    std::list<std::unique_ptr<Connection>> done;
    {
      std::lock_guard lock(connsMu);
      for (auto it = conns.begin(); it != conns.end();) {
        auto cur = it++;
        if ((*cur)->finished.load()) done.splice(done.end(), conns, cur);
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
    for (auto& c : done) c->thread.join();
    std::lock_guard lock(mu);
    ++rec.connections;
  }
  boost::system::error_code ec;
  acceptor.close(ec);
}

void FlapServer::Impl::dropConnections() {
  long long n = 0;
  {
    std::lock_guard lock(connsMu);
    for (auto& c : conns) {
      std::lock_guard cl(c->mu);
      if (c->fd >= 0) {
        ::shutdown(c->fd, SHUT_RDWR);
        ++n;
      }
    }
  }
  std::lock_guard lock(mu);
  rec.dropped += n;
}

void FlapServer::Impl::enter(Fault f) {
  {
    std::lock_guard lock(mu);
    if (calmed) return;
    current = f;
    ++rec.phases[f];
    if (f == Fault::signedOut) {
      ended.insert(live.begin(), live.end());
      live.clear();
    }
  }
  listening.store(f != Fault::down);
  if (f == Fault::down) dropConnections();
}

void FlapServer::Impl::scheduleLoop() {
  const std::stop_token token = stop.get_token();
  for (std::size_t i = 0; !token.stop_requested(); ++i) {
    {
      std::lock_guard lock(mu);
      if (calmed) return;
    }
    const Phase& p = options.cycle[i % options.cycle.size()];
    enter(p.fault);
    // In short steps, so that calm() takes effect within a few milliseconds.
    const auto end = Clock::now() + p.length;
    while (Clock::now() < end) {
      if (!sleepFor(token, std::min<Clock::duration>(5ms, end - Clock::now()))) return;
      std::lock_guard lock(mu);
      if (calmed) return;
    }
  }
}

void FlapServer::Impl::serve(tcp::socket& socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    if (!answer(socket, parser.get())) return;
  }
}

bool FlapServer::Impl::write(tcp::socket& socket, const http::request<http::string_body>& req, int status,
                             std::string body, bool signedOutHeader) {
  http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
  res.set(http::field::content_type, "application/json");
  if (signedOutHeader) res.set("X-Lumetra-Signed-Out", "1");
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(socket, res, ec);
  return !ec;
}

bool FlapServer::Impl::answer(tcp::socket& socket, const http::request<http::string_body>& req) {
  const Clock::time_point arrival = Clock::now();
  const std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));
  const std::string method(req.method_string());
  const Fault f = fault();
  const std::string tag = fmt::format("{} {}", method, path);

  if (f == Fault::errors) {
    count(tag + " 500 (errors)");
    return reply(socket, req, 500, R"({"error":"the service failed"})");
  }
  if (f == Fault::cut) return cutShort(socket, req, path, arrival);
  if (f == Fault::stall && !sleepFor(stop.get_token(), options.stall)) return false;
  const std::string why = f == Fault::none ? "" : fmt::format(" ({})", faultName(f));

  if (path == "/api/moments" && method == "POST") return moment(socket, req, f, arrival);
  if (path == "/healthz") {
    count(tag + " 200" + why);
    return reply(socket, req, 200, "ok");
  }
  if (path == "/api/app") {
    count(tag + " 200" + why);
    return reply(socket, req, 200, R"({"signin":true})");
  }
  if (path == "/api/app/signin" && method == "POST") {
    long long n = 0;
    std::string device;
    {
      std::lock_guard lock(mu);
      n = ++codes;
      device = fmt::format("device-{}", n);
      polls[device] = 0;
    }
    Json j;
    j["deviceCode"] = device;
    j["userCode"] = fmt::format("FLAP{:04d}", n % 10000);
    j["verifyURL"] = url() + "/verify";
    j["interval"] = 0;
    j["expiresIn"] = 600;
    count(tag + " 200" + why);
    return reply(socket, req, 200, dumpJson(j));
  }
  if (path == "/api/app/token" && method == "POST") {
    std::string device;
    if (auto j = parseJson(req.body()); j && j->is_object()) readString(*j, "deviceCode", device);
    int status = 400;
    Json j;
    {
      std::lock_guard lock(mu);
      auto it = polls.find(device);
      if (it == polls.end()) {
        j["error"] = "unknown code";
      } else if (++it->second == 1) {
        status = 202;  // the person allows it on the next poll
        j["pending"] = true;
      } else {
        status = 200;
        polls.erase(it);
        const std::string token = fmt::format("token-{}", ++rec.tokens);
        live.insert(token);
        j["token"] = token;
        j["name"] = "Flap Tester";
        j["email"] = "flap@example.com";
      }
    }
    count(fmt::format("{} {}{}", tag, status, why));
    return reply(socket, req, status, dumpJson(j));
  }
  if (path == "/signout") {
    count(tag + " 200" + why);
    return reply(socket, req, 200, "{}");
  }
  count(tag + " 404" + why);
  return reply(socket, req, 404, R"({"error":"not found"})");
}

bool FlapServer::Impl::moment(tcp::socket& socket, const http::request<http::string_body>& req, Fault f,
                              Clock::time_point arrival) {
  const std::string tag = "POST /api/moments";
  const std::string why = f == Fault::none ? "" : fmt::format(" ({})", faultName(f));
  if (f == Fault::unauthorized) {
    count(tag + " 401" + why);
    return reply(socket, req, 401, R"({"error":"sign in first"})");
  }
  const std::string token = bearer(req);
  const std::optional<long long> id = options.momentId(req.body());
  std::size_t index = 0;
  {
    std::unique_lock lock(mu);
    if (ended.contains(token)) {
      ++rec.answers[tag + " 401 signed out" + why];
      lock.unlock();
      return reply(socket, req, 401, R"({"error":"signed out"})", true);
    }
    if (!live.contains(token)) {
      ++rec.answers[tag + " 401" + why];
      lock.unlock();
      return reply(socket, req, 401, R"({"error":"sign in first"})");
    }
    if (!id) {
      ++rec.answers[tag + " 400" + why];
      lock.unlock();
      return reply(socket, req, 400, R"({"error":"not a moment"})");
    }
    rec.accepted.push_back(Accepted{*id, f, Clock::now() - arrival >= options.clientTimeout, std::nullopt, false});
    index = rec.accepted.size() - 1;
    ++rec.answers[tag + " 201" + why];
  }
  if (!write(socket, req, 201, fmt::format(R"({{"id":{}}})", *id))) {
    std::lock_guard lock(mu);
    rec.accepted[index].unwritten = true;
    return false;
  }
  return req.keep_alive();
}

bool FlapServer::Impl::cutShort(tcp::socket& socket, const http::request<http::string_body>& req,
                                const std::string& path, Clock::time_point arrival) {
  const std::string tag = fmt::format("{} {}", std::string(req.method_string()), path);
  Cut how = Cut::status;
  std::string wire = "HTTP/1.1 2";
  if (path == "/api/moments") {
    const std::string token = bearer(req);
    const std::optional<long long> id = options.momentId(req.body());
    std::lock_guard lock(mu);
    how = static_cast<Cut>(cutTurn++ % 3);
    // Only a moment the service would take is kept before its answer is cut.
    if (how != Cut::status && (!id || !live.contains(token))) how = Cut::status;
    if (how != Cut::status) {
      rec.accepted.push_back(Accepted{*id, Fault::cut, Clock::now() - arrival >= options.clientTimeout, how, false});
      const std::string head = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 64\r\n";
      wire = how == Cut::body ? head + "\r\n{\"id\":" : head.substr(0, 40);
    }
    ++rec.answers[fmt::format("{} cut in the {}", tag, cutName(how))];
  } else {
    count(tag + " cut in the status");
  }
  boost::system::error_code ec;
  net::write(socket, net::buffer(wire), ec);
  return false;  // the connection ends here
}

Result<std::unique_ptr<FlapServer>> FlapServer::start(FlapOptions options) {
  if (options.cycle.empty() || !options.momentId) return fail("a schedule and a moment reader are needed");
  std::unique_ptr<FlapServer> server(new FlapServer());
  Impl& s = *server->impl_;
  s.options = std::move(options);
  if (!s.open()) return fail("can't listen on 127.0.0.1");
  s.acceptThread = std::thread([&s] { s.acceptLoop(); });
  s.scheduleThread = std::thread([&s] { s.scheduleLoop(); });
  return server;
}

FlapServer::FlapServer() : impl_(std::make_unique<Impl>()) {}

FlapServer::~FlapServer() {
  Impl& s = *impl_;
  if (!s.acceptThread.joinable()) return;
  s.stop.request_stop();
  s.scheduleThread.join();
  s.acceptThread.join();
  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard lock(s.connsMu);
    all.swap(s.conns);
  }
  for (auto& c : all) {
    std::lock_guard lock(c->mu);
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& c : all) c->thread.join();
}

std::string FlapServer::url() const { return impl_->url(); }

void FlapServer::calm() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->calmed = true;
    impl_->current = Fault::none;
  }
  impl_->listening.store(true);
}

Fault FlapServer::fault() const { return impl_->fault(); }

FlapRecord FlapServer::record() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rec;
}

}  // namespace lumetra::bench
