#pragma once
// The local Lumetra service: the HTTP API the shell talks to, the device-code sign-in
// with its verification page, the pages the shell frames (desk, timeline, settings),
// the download feed, and, when asked for, a test surface that lists what arrived and
// makes the moment upload misbehave on purpose.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <deque>

#include "core/json.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "service/server.h"
#include "service/store.h"

namespace lumetra::service {

struct ServiceOptions {
  std::filesystem::path dataDir;  // empty: everything in memory
  unsigned short port = 0;        // 0: the system picks one
  bool signin = false;            // data and pages need a bearer token
  std::string version = "0.1.0";  // the newest release the download feed names
  bool testEndpoints = false;     // the /test/ surface
  std::string personName = "Local person";  // who allows codes on the verification page
  std::string personEmail = "person@localhost";
  std::chrono::seconds pollInterval{5};   // the device-code poll interval handed out
  std::chrono::seconds codeLifetime{600};
  std::chrono::milliseconds heartbeat{15000};  // a comment line on idle event streams
  // Misbehaviour of "/api/moments" from the start (the test surface changes it later).
  std::chrono::milliseconds momentsDelay{0};
  int momentsFail = 0;          // this many answers 500
  int momentsUnauthorized = 0;  // this many answers 401
  std::filesystem::path assetsDir;  // empty: the assets built into the program
  std::function<SysTime()> now;     // the clock; the system's when empty
};

// Who sent a request, by its bearer token.
struct Caller {
  enum class Kind { none, valid, unknown, revoked };
  Kind kind = Kind::none;
  TokenRecord token;
  // Whose data the request reaches: the signed-in person; "" without a sign-in.
  std::string owner() const { return kind == Kind::valid ? token.email : std::string(); }
};

class Service {
 public:
  static Result<std::unique_ptr<Service>> start(ServiceOptions options, std::shared_ptr<Logger> log);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  unsigned short port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"
  void stop();

  // The request handler, callable without a socket (the server calls it).
  Answer handle(const Incoming& in);

 private:
  Service(ServiceOptions options, std::shared_ptr<Logger> log, std::unique_ptr<Store> store);

  struct PendingCode {
    std::string deviceCode;
    std::string userCode;
    SysTime expires{};
    std::chrono::milliseconds interval{};
    std::optional<SysTime> lastPoll;
    enum class State { pending, allowed, denied } state = State::pending;
  };

  // Moments published to event streams.
  struct Hub {
    std::mutex mu;
    std::condition_variable_any cv;
    std::int64_t last = 0;
  };

  struct Attempt {  // one answered upload or sign-out, for the test surface
    std::string at;
    std::string path;
    int status = 0;
    bool carriedToken = false;
    bool signedOut = false;
  };

  struct StreamRecord {  // one event stream, for the test surface
    std::string openedAt;
    bool carriedToken = false;
    std::atomic<int> sent{0};  // moments written to it
    std::atomic<bool> open{true};
  };

  SysTime now() const;
  std::string nowText() const;
  Caller identify(const Incoming& in);
  Answer route(const Incoming& in, const Caller& caller);
  Answer unauthorized(const Incoming& in, bool ended) const;
  Answer serverError(const Error& e) const;
  void record(const Incoming& in, const Caller& caller, const Answer& a);

  // Sign-in (signin.cpp)
  Answer appInfo(const Incoming& in);
  Answer startSignin(const Incoming& in);
  Answer pollToken(const Incoming& in);
  Answer signout(const Incoming& in, const Caller& caller);
  Answer verifyPage(const Incoming& in);
  Answer verifyPost(const Incoming& in);
  void pruneCodes();

  // Moments (moments.cpp)
  Answer postMoment(const Incoming& in, const Caller& caller);
  Answer listMoments(const Incoming& in, const Caller& caller);
  Answer streamMoments(const Incoming& in, const Caller& caller);
  bool misbehave(const Incoming& in, Answer& out);

  // Calendar, mail, settings, timeline (sync.cpp)
  Answer syncPlans(const Incoming& in, const Caller& caller);
  Answer listPlans(const Incoming& in, const Caller& caller);
  Answer postExchanges(const Incoming& in, const Caller& caller);
  Answer getSettings(const Incoming& in, const Caller& caller);
  Answer putSettings(const Incoming& in, const Caller& caller);
  Answer timeline(const Incoming& in, const Caller& caller);

  // Pages, assets, the download feed (pages.cpp)
  Answer page(std::string_view name);
  Answer asset(const Incoming& in);
  // The newest release for "mac" or "linux", and its download page.
  Answer latest(std::string_view platform);
  Answer downloadPage(std::string_view platform);
  std::optional<std::string> assetText(std::string_view name) const;
  Answer renderPage(int status, std::string_view name, const std::map<std::string, std::string>& values) const;

  // The test surface (admin.cpp)
  Answer testRoute(const Incoming& in);

  ServiceOptions options_;
  std::shared_ptr<Logger> log_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<HttpServer> server_;
  std::stop_source stop_;

  std::mutex codesMu_;
  std::map<std::string, PendingCode> codes_;  // by device code

  Hub hub_;

  std::atomic<std::int64_t> momentsDelayMs_{0};
  std::atomic<int> momentsFail_{0};
  std::atomic<int> momentsUnauthorized_{0};

  std::mutex attemptsMu_;
  std::deque<Attempt> attempts_;
  std::deque<std::shared_ptr<StreamRecord>> streams_;  // guarded by attemptsMu_
};

// What the pages and the test surface show of a moment.
Json momentSummary(const MomentRecord& m);

// SHA-256 of a token, in hex: what the store keeps instead of the token.
std::string tokenHash(std::string_view token);
// `bytes` random bytes from the system, as hex.
std::string randomHex(std::size_t bytes);
// Text made safe for HTML.
std::string escapeHtml(std::string_view s);

}  // namespace lumetra::service
