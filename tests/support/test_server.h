#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests. It listens on a port the system
// picks as soon as it is constructed, serves each connection on a thread of its own
// (keep-alive included), and its destructor stops and joins everything.
//
//   TestServer server;
//   server.route("/healthz", [](const Request&) { return Reply{200, "ok"}; });
//   request.url = server.url() + "/healthz";  // "http://127.0.0.1:PORT/healthz"
//   ... later: server.requests(), server.connections()
//
// Each request is handed to the handler of its path (the target without the query),
// else to the fallback handler, else answered 404. Every request received is recorded.
// Handlers run on the connections' threads, so several may run at once; a handler
// that blocks holds up the destructor (delays and pauses in a Reply do not).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/json.h"

namespace lumetra::test {

struct Request {
  std::string method;
  std::string target;  // path and query, as sent
  Headers headers;
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
};

struct Reply {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  Headers headers;
  std::string body;
  // Waited before anything of the answer is sent.
  std::chrono::milliseconds delay{0};
  // When not empty, the body is sent in these chunks (chunked encoding) instead of
  // `body`, with `pause` before each chunk after the first.
  std::vector<std::string> chunks;
  std::chrono::milliseconds pause{0};
  // Close the connection without answering (after the delay).
  bool hangUp = false;

  Reply() = default;
  Reply(int status_, std::string body_ = {}) : status(status_), body(std::move(body_)) {}

  static Reply redirect(int status, std::string location) {
    Reply r(status);
    r.headers.add("Location", std::move(location));
    return r;
  }
  // A JSON answer: `body` as the service writes it, with its Content-Type.
  static Reply json(int status, const Json& body) {
    Reply r(status, dumpJson(body));
    r.headers.add("Content-Type", "application/json");
    return r;
  }
  static Reply drop() {
    Reply r;
    r.hangUp = true;
    return r;
  }
  Reply& header(std::string name, std::string value) {
    headers.add(std::move(name), std::move(value));
    return *this;
  }
  Reply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
};

class TestServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  TestServer();
  explicit TestServer(Handler fallback);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Answers requests whose path is exactly `path`; replaces an earlier handler.
  void route(std::string path, Handler handler);
  // Answers requests that no route takes.
  void fallback(Handler handler);

  std::string url() const;  // "http://127.0.0.1:PORT"
  unsigned short port() const;

  std::vector<Request> requests() const;  // every request received, in order
  std::size_t requestCount() const;
  std::size_t connections() const;  // TCP connections accepted
  void clearRecords();              // forgets the requests and the connection count

  // Stops serving and joins every thread, as the destructor does. Fixtures whose
  // handlers use members of a derived class call it in TearDown, before those members go.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumetra::test
