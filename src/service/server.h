#pragma once
// A small HTTP/1.1 server on 127.0.0.1 over Boost.Beast: one thread per connection
// (keep-alive included), bounded request bodies and connection count, answers that are
// either whole or streamed in chunks (server-sent events). stop() ends every
// connection and joins every thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"

namespace lumetra::service {

struct Incoming {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query as sent
  std::string path;    // the target's path, still percent-encoded
  std::string query;   // the target's query, without "?"
  Headers headers;
  std::string body;
  // True once the client has closed its side of the connection (it gave up waiting).
  std::function<bool()> gone;

  // The first query parameter of that name, percent-decoded; nothing when absent.
  std::optional<std::string> param(std::string_view name) const;
};

// Where a streamed answer writes; each write goes out at once as one chunk.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // False when the client is gone or the server is stopping.
  virtual bool write(std::string_view data) = 0;
  // Ends when the server stops.
  virtual std::stop_token stopping() const = 0;
};

struct Answer {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the answer is streamed: the head goes out with chunked encoding, then this
  // runs until it returns; the connection closes after it.
  std::function<void(EventSink&)> stream;

  static Answer json(int status, const Json& body);
  static Answer text(int status, std::string body);
  static Answer html(int status, std::string body);
};

class HttpServer {
 public:
  using Handler = std::function<Answer(const Incoming&)>;
  struct Options {
    unsigned short port = 0;  // 0: the system picks one
    std::size_t maxBody = 8u << 20;  // a calendar window with large meetings is big
    std::size_t maxConnections = 128;
    std::chrono::milliseconds idle{120000};  // a connection silent this long is closed
  };

  // Listens on 127.0.0.1 and serves until stop().
  static Result<std::unique_ptr<HttpServer>> start(Options options, Handler handler, std::shared_ptr<Logger> log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  unsigned short port() const;
  void stop();

 private:
  HttpServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumetra::service
