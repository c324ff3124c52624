#pragma once
// The shared HTTP client over libcurl: an overall time-out per request, redirects
// followed or not, cancellation by the task's context, connections reused.
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/reason_phrase.h"

namespace lumetra {

struct Headers {
  std::vector<std::pair<std::string, std::string>> list;

  // The first value of the header, matched without regard to case; empty when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every earlier value of the header.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value) { list.emplace_back(std::move(name), std::move(value)); }
  void remove(std::string_view name);
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct HttpResponse {
  int code = 0;
  std::string statusLine;  // "503 Service Unavailable": code and reason phrase
  Headers headers;
  std::string body;  // at most the bytes asked for
};

class HttpClient {
 public:
  struct Options {
    Options() = default;
    Options(std::chrono::milliseconds timeout_, bool followRedirects_ = true, std::string caFile_ = {})
        : timeout(timeout_), followRedirects(followRedirects_), caFile(std::move(caFile_)) {}

    std::chrono::milliseconds timeout{5000};  // the whole exchange: connect, send, answer, body
    bool followRedirects = true;  // at most 10 in a row; a 304 is always the answer
    std::string caFile;           // a PEM file of trusted roots for https; empty: the system's
  };

  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Whether any of an answer's body is read, from its status code.
  using BodyWanted = std::function<bool(int code)>;

  // Sends the request and reads at most `maxBody` bytes of the answer's body from the
  // network (the rest is never read). When none of it is wanted (`maxBody` 0, or `wanted`
  // turns the answer's status down), the answer is complete with its head: a body that is
  // slow or cut short after it doesn't matter. Errors: ErrorKind::refused (ECONNREFUSED),
  // ErrorKind::timeout, ErrorKind::cancelled (the context ended), others as
  // ErrorKind::other. Every error text names the request first, its method with only the
  // first letter a capital and its URL quoted, then what went wrong as a phrase:
  // `Post "http://127.0.0.1:1/api/moments": connection refused`.
  // Safe to call from many threads at once.
  Result<HttpResponse> send(const HttpRequest& request, std::stop_token ctx,
                            std::size_t maxBody = std::numeric_limits<std::size_t>::max()) const;
  // As above, reading the body only of answers whose status code `wanted` accepts.
  Result<HttpResponse> send(const HttpRequest& request, std::stop_token ctx, std::size_t maxBody,
                            const BodyWanted& wanted) const;

  const Options& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumetra
