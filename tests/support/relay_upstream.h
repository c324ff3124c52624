#pragma once
// A local service for the relay's tests: an HTTP/1.1 server on 127.0.0.1 (plain or TLS)
// that serves each connection on a thread of its own, records every request it gets and
// lets the test's handler answer in any way: a whole answer, raw bytes written piece by
// piece, a websocket echo, a reset. The destructor ends every connection and joins.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/eventually.h"

namespace lumetra::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the service received it.
struct Seen {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
  std::size_t connection = 0;  // serial number of the connection it came on, from 1

  // The first value of the header (any case); empty when absent.
  std::string header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

// The service's side of one request: what came, and the means to answer it.
class ServiceExchange {
 public:
  virtual ~ServiceExchange() = default;
  virtual const Seen& request() const = 0;
  // Writes raw bytes to the relay. False when that failed.
  virtual bool write(std::string_view bytes) = 0;
  // A whole answer framed with Content-Length (none for HEAD-like statuses).
  bool reply(int status, const HeaderList& headers = {}, std::string_view body = {});
  // A header for a chunked answer, then chunks, then the end.
  bool beginChunked(int status, const HeaderList& headers = {});
  bool chunk(std::string_view data);
  bool endChunked();
  // Ends the connection after this exchange, gracefully or with a reset.
  virtual void close() = 0;
  virtual void reset() = 0;
  // Accepts the websocket upgrade and echoes every message until the relay closes.
  virtual void websocketEcho() = 0;
};

class Upstream {
 public:
  using Handler = std::function<void(ServiceExchange&)>;
  struct Tls {
    std::string certFile;
    std::string keyFile;
  };

  explicit Upstream(Handler handler, std::optional<Tls> tls = std::nullopt);
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string address() const;

  std::vector<Seen> seen() const;
  std::size_t accepted() const;  // connections accepted so far
  std::size_t open() const;      // connections still open
  // Connections that ended while a request was coming in (its header or body unfinished).
  std::size_t broken() const;
  // Waits at most `limit` for the condition over this server; true when it came.
  bool waitFor(const std::function<bool(const Upstream&)>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumetra::test
