// The shared HTTP client over libcurl.
//
// Each request runs on an easy handle driven by its own multi handle, so that a stop
// request can wake the wait (curl_multi_wakeup) and end the transfer at once. Handle
// pairs are kept in a small pool; a pair's multi handle holds its connection cache, so
// requests made one after another reuse their connection. Redirects are followed here,
// not by libcurl, by the method, body and credential rules of nextStep (redirect.h).
#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/context.h"
#include "core/error_text.h"
#include "core/redirect.h"
#include "core/text.h"
#include "core/url.h"

namespace lumetra {

namespace {

constexpr std::size_t kMaxIdleSlots = 8;
constexpr long kMinBuffer = 1024;  // libcurl's smallest receive buffer

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// The operation as an error names it: the method with only its first letter kept as
// written ("POST" -> "Post").
std::string operationName(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(method.substr(0, 1)) + asciiLower(method.substr(1));
}

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c != 0 && isTokenChar(c); });
}
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// What one exchange (one hop of a redirect chain) collects.
struct Exchange {
  HttpResponse response;
  std::string reason;
  int code = 0;  // of the head being read
  bool inHeaders = false;
  std::size_t limit = 0;
  bool limitReached = false;
  const HttpClient::BodyWanted* wanted = nullptr;
  // The final answer's head is in and none of its body is wanted: the answer is complete,
  // and whatever of the body comes is dropped.
  bool headOnly = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t total = size * count;
  if (x->headOnly) return total;
  std::string& body = x->response.body;
  const std::size_t take = std::min(total, x->limit - body.size());
  body.append(data, take);
  if (body.size() >= x->limit) x->limitReached = true;
  return take;  // fewer bytes than handed over ends the transfer
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t total = size * count;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 1xx, or the only one): "HTTP/1.1 503 Service Unavailable".
    x->response.headers.list.clear();
    x->inHeaders = true;
    x->reason.clear();
    x->code = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      for (std::size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        x->code = x->code * 10 + (rest[i] - '0');
      }
      auto sp2 = rest.find(' ');
      x->reason = sp2 == std::string_view::npos ? std::string() : std::string(trimBlanks(rest.substr(sp2 + 1)));
    }
  } else if (line.empty()) {
    // The end of a head; after a final one, whether any of the body is wanted.
    if (x->inHeaders && x->code >= 200) {
      x->headOnly = x->limit == 0 || (x->wanted != nullptr && *x->wanted && !(*x->wanted)(x->code));
    }
    x->inHeaders = false;  // what comes after the body (trailers) is not kept
  } else if (x->inHeaders) {
    auto& list = x->response.headers.list;
    if ((line[0] == ' ' || line[0] == '\t') && !list.empty()) {
      list.back().second += ' ';
      list.back().second += trimBlanks(line);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      list.emplace_back(std::string(trimBlanks(line.substr(0, colon))), std::string(trimBlanks(line.substr(colon + 1))));
    }
  }
  return total;
}

}  // namespace

struct HttpClient::Impl {
  struct Slot {
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<CURLM, MultiDeleter> multi;  // destroyed first: it owns the connections
  };

  Options options;
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;  // guarded by mu

  std::unique_ptr<Slot> acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->easy.reset(curl_easy_init());
    slot->multi.reset(curl_multi_init());
    if (!slot->easy || !slot->multi) return nullptr;
    return slot;
  }

  void release(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleSlots) idle.push_back(std::move(slot));
    // else: the slot (and its connections) closes here
  }

  // Runs one exchange on the slot: libcurl's result, or that the context ended first.
  struct Outcome {
    CURLcode code = CURLE_OK;
    bool cancelled = false;
    long osErrno = 0;
    std::string detail;
  };
  Outcome run(Slot& slot, const Hop& hop, const std::string& body, Exchange& x, long timeoutMs,
              std::size_t maxBody, const BodyWanted& wanted, std::stop_token ctx) const;
};

HttpClient::Impl::Outcome HttpClient::Impl::run(Slot& slot, const Hop& hop, const std::string& body, Exchange& x,
                                                long timeoutMs, std::size_t maxBody, const BodyWanted& wanted,
                                                std::stop_token ctx) const {
  Outcome out;
  CURL* e = slot.easy.get();
  CURLM* m = slot.multi.get();
  curl_easy_reset(e);

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (timeoutMs > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  }
  if (!options.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.caFile.c_str());
  // A proxy from the environment never applies to the loopback interface: a request to
  // this computer goes straight to it.
  if (isLoopbackUrl(hop.url)) curl_easy_setopt(e, CURLOPT_PROXY, "");

  const std::string& method = hop.method;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !hop.withBody) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (hop.withBody) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    }
  }

  // The caller's headers as given; libcurl's own Accept, Expect and Content-Type are
  // left out unless the caller sets them.
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&](const std::string& line) {
    if (curl_slist* l = curl_slist_append(list.get(), line.c_str())) {
      (void)list.release();
      list.reset(l);
    }
  };
  for (const auto& [name, value] : hop.headers.list) {
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!hop.headers.has(name)) append(std::string(name) + ":");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

  x.limit = maxBody;
  x.wanted = &wanted;
  if (maxBody < CURL_MAX_WRITE_SIZE) {
    // Keep what is read from the socket close to what is wanted.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, std::max<long>(kMinBuffer, static_cast<long>(maxBody)));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);

  std::atomic<bool> stopped{false};
  std::stop_callback wake(ctx, [&] {
    stopped.store(true);
    curl_multi_wakeup(m);
  });
  if (stopped.load()) {
    out.cancelled = true;
    return out;
  }

  if (CURLMcode mc = curl_multi_add_handle(m, e); mc != CURLM_OK) {
    out.code = CURLE_FAILED_INIT;
    out.detail = curl_multi_strerror(mc);
    return out;
  }
  bool done = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        done = true;
        out.code = msg->data.result;
      }
    }
    // A head-only answer ends here even when its body is still on the way: the
    // connection then closes rather than wait for a body nobody reads.
    if (done || x.limitReached || x.headOnly || stopped.load()) break;
    if (mc != CURLM_OK) {
      out.code = CURLE_FAILED_INIT;
      out.detail = curl_multi_strerror(mc);
      done = true;
      break;
    }
    if (running == 0) break;  // ended without a message: treated below
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  if (x.limitReached || (x.headOnly && !stopped.load())) {
    out.code = CURLE_OK;  // the wanted part of the body is in, or none was wanted
  } else if (!done) {
    if (stopped.load()) {
      out.cancelled = true;
    } else {
      out.code = CURLE_FAILED_INIT;
    }
  } else if (out.code != CURLE_OK && ctx.stop_requested()) {
    out.cancelled = true;
  }
  if (out.code != CURLE_OK) {
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &out.osErrno);
    if (out.detail.empty()) out.detail = errbuf[0] ? errbuf : curl_easy_strerror(out.code);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  x.response.code = static_cast<int>(status);
  curl_multi_remove_handle(m, e);  // an unfinished transfer's connection is closed
  return out;
}

HttpClient::HttpClient() : HttpClient(Options{}) {}
HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->options = std::move(options);
}
HttpClient::~HttpClient() = default;
const HttpClient::Options& HttpClient::options() const { return impl_->options; }

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::stop_token ctx, std::size_t maxBody) const {
  return send(request, ctx, maxBody, BodyWanted{});
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::stop_token ctx, std::size_t maxBody,
                                      const BodyWanted& wanted) const {
  const std::string op = operationName(request.method);
  auto error = [&](const std::string& url, const std::string& cause, ErrorKind kind = ErrorKind::other) {
    return fail(op + " \"" + redactedUrl(url) + "\": " + cause, kind);
  };

  Hop hop{request.method.empty() ? std::string("GET") : request.method, request.url, request.headers};
  hop.withBody = !request.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  if (!isToken(hop.method)) return error(hop.url, "invalid method");
  for (const auto& [name, value] : hop.headers.list) {
    if (!isToken(name)) return error(hop.url, "invalid header field name");
    if (!isFieldValue(value)) return error(hop.url, "invalid header field value for \"" + name + "\"");
  }
  if (ctx.stop_requested()) return error(hop.url, "cancelled", ErrorKind::cancelled);

  auto slot = impl_->acquire();
  if (!slot) return error(hop.url, "out of memory");
  struct Return {
    Impl& impl;
    std::unique_ptr<Impl::Slot>& slot;
    ~Return() { impl.release(std::move(slot)); }
  } giveBack{*impl_, slot};

  const auto limit = impl_->options.timeout;
  const auto deadline = Clock::now() + limit;
  for (int redirects = 0;; ++redirects) {
    long timeoutMs = 0;
    if (limit.count() > 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return error(hop.url, "timed out", ErrorKind::timeout);
      timeoutMs = static_cast<long>(left);
    }

    Exchange x;
    auto out = impl_->run(*slot, hop, request.body, x, timeoutMs, maxBody, wanted, ctx);
    if (out.cancelled) return error(hop.url, "cancelled", ErrorKind::cancelled);
    if (out.code != CURLE_OK) {
      if (out.code == CURLE_OPERATION_TIMEDOUT || out.osErrno == ETIMEDOUT) {
        return error(hop.url, "timed out", ErrorKind::timeout);
      }
      if (out.code == CURLE_COULDNT_CONNECT && out.osErrno == ECONNREFUSED) {
        return error(hop.url, "connection refused", ErrorKind::refused);
      }
      if (out.code == CURLE_UNSUPPORTED_PROTOCOL) return error(hop.url, "unsupported protocol scheme");
      if (out.code == CURLE_COULDNT_CONNECT && out.osErrno != 0) {
        return error(hop.url, errnoText(static_cast<int>(out.osErrno)));
      }
      return error(hop.url, asPhrase(out.detail));
    }

    HttpResponse& r = x.response;
    std::string_view reason = x.reason.empty() ? reasonPhrase(r.code) : std::string_view(x.reason);
    r.statusLine = std::to_string(r.code);
    if (!reason.empty()) {
      r.statusLine += ' ';
      r.statusLine += reason;
    }

    std::optional<std::string> location;
    if (char* next = nullptr; curl_easy_getinfo(slot->easy.get(), CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
      location = next;
    }
    auto step = nextStep(hop, r.code, location, redirects, impl_->options.followRedirects);
    if (step.kind == RedirectStep::Kind::answer) return std::move(r);
    if (step.kind == RedirectStep::Kind::tooMany) return error(hop.url, "stopped after 10 redirects");
    hop = std::move(step.next);
  }
}

}  // namespace lumetra
