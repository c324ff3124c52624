#include "core/loopback_server.h"

#include <sys/socket.h>

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "core/context.h"

namespace lumetra {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// One accepted connection. Its thread owns the socket; stop() only shuts the descriptor
// down (under the lock) to end a blocking read or write.
struct Connection {
  std::mutex mu;
  int fd = -1;  // -1 once the serving thread has closed the socket
  std::atomic<bool> finished{false};
  std::thread thread;
};

}  // namespace

struct LoopbackServer::Impl {
  Options options;
  Serve serve;
  net::io_context ioc;  // never run: every operation here is synchronous
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::stop_source stop;
  std::thread acceptThread;
  std::list<std::unique_ptr<Connection>> conns;  // the accept thread's until it is joined
  std::atomic<std::size_t> active{0};
  std::once_flag stopped;

  void acceptLoop();
  void finish(Connection* c, Socket& socket);
};

void LoopbackServer::Impl::acceptLoop() {
  while (!stop.stop_requested()) {
    Socket socket(ioc);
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
    if (active.load() >= options.maxConnections) {
      socket.close(ec);
      continue;
    }
    ++active;
    auto conn = std::make_unique<Connection>();
    Connection* c = conn.get();
    c->fd = socket.native_handle();
    c->thread = std::thread([this, c, s = std::move(socket)]() mutable {
      serve(s, stop.get_token());
      finish(c, s);
    });
    conns.push_back(std::move(conn));
  }
}

void LoopbackServer::Impl::finish(Connection* c, Socket& socket) {
  std::lock_guard lock(c->mu);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  c->fd = -1;
  --active;
  c->finished.store(true);
}

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(Options options, Serve serve) {
  std::unique_ptr<LoopbackServer> server(new LoopbackServer());
  Impl& s = *server->impl_;
  s.options = options;
  s.serve = std::move(serve);
  boost::system::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), options.port);
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec && options.reuseAddress) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message());
  s.port = s.acceptor.local_endpoint().port();
  s.acceptThread = std::thread([&s] { s.acceptLoop(); });
  return server;
}

LoopbackServer::~LoopbackServer() { stop(); }

unsigned short LoopbackServer::port() const { return impl_->port; }

void LoopbackServer::stop() {
  Impl& s = *impl_;
  std::call_once(s.stopped, [&s] {
    s.stop.request_stop();
    {
      // Wakes the blocking accept; the loop sees the stop and ends without serving it.
      Socket wake(s.ioc);
      boost::system::error_code ec;
      wake.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), s.port), ec);
      if (s.acceptThread.joinable()) s.acceptThread.join();  // not when listening failed
    }
    boost::system::error_code ec;
    s.acceptor.close(ec);
    for (auto& c : s.conns) {
      std::lock_guard lock(c->mu);
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    for (auto& c : s.conns) c->thread.join();
    s.conns.clear();
  });
}

}  // namespace lumetra
