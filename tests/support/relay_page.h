#pragma once
// The page's side in the relay's tests: a client connection to 127.0.0.1 that writes raw
// bytes and reads answers, whole or as they come, with every wait bounded.
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/relay_upstream.h"

namespace lumetra::test {

struct Answer {
  int status = 0;
  HeaderList headers;
  std::string body;
  bool keepAlive = false;

  std::string header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

class PageClient {
 public:
  using Limit = std::chrono::milliseconds;
  static constexpr Limit kWait = std::chrono::seconds(10);

  explicit PageClient(unsigned short port);
  // Takes its descriptor now and connects later, for tests that count descriptors.
  PageClient();
  bool connect(unsigned short port);
  ~PageClient();
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);

  // One whole answer; nothing when the connection ended or the answer didn't come in time.
  std::optional<Answer> answer(bool head = false, Limit limit = kWait);

  // A streamed answer: begin, then wait for what has come of its body to satisfy `until`.
  void begin(bool head = false);
  bool headerDone() const;
  bool receive(const std::function<bool(const Answer&)>& until, Limit limit = kWait);
  const Answer& current() const { return current_; }
  bool done() const;

  // True when the relay ends the connection (end of file or reset) within the limit.
  bool closed(Limit limit = kWait);
  void shutdownSend();
  void reset();  // close with a reset

  // Websocket frames (masked text frames from the page, plain ones back).
  bool sendText(std::string_view text);
  std::optional<std::string> readText(Limit limit = kWait);

 private:
  // Reads what is there (waiting at most `limit` for something). False on end or time-out.
  bool readMore(Limit limit);
  void feed();

  int fd_ = -1;
  bool eof_ = false;
  std::string in_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
  Answer current_;
};

// "GET /path HTTP/1.1\r\nHost: host\r\n" + extra + "\r\n" and so on: a raw request.
std::string rawRequest(std::string_view method, std::string_view target, std::string_view host,
                       const HeaderList& headers = {}, std::string_view body = {});

}  // namespace lumetra::test
