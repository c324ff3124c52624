#pragma once
// The connection side of a small HTTP server on 127.0.0.1: a thread that accepts, and a
// thread of its own for each connection, which runs the caller's `serve` on the socket.
// stop() (and the destructor) ends the accepting, shuts every open connection down, so
// that a blocking read or write in `serve` ends, and joins every thread.
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <stop_token>

#include "core/error.h"

namespace lumetra {

class LoopbackServer {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // Serves one connection until it returns; the socket is closed after it. `stopping`
  // ends when stop() begins.
  using Serve = std::function<void(Socket& socket, std::stop_token stopping)>;

  struct Options {
    unsigned short port = 0;  // 0: the system picks one
    bool reuseAddress = false;
    // More connections at once than this are closed unanswered rather than queued.
    std::size_t maxConnections = std::numeric_limits<std::size_t>::max();
  };

  // Listens and starts accepting. Errors: `listen on 127.0.0.1:PORT: <reason>`.
  static Result<std::unique_ptr<LoopbackServer>> start(Options options, Serve serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short port() const;
  void stop();

 private:
  LoopbackServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumetra
