#include "service/service.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace lumetra::service {

namespace {

constexpr std::size_t kAttemptsKept = 2000;
constexpr std::size_t kTokenLimit = 512;

using RouteFn = std::function<Answer(Service&, const Incoming&, const Caller&)>;

struct Route {
  std::string_view path;
  std::string_view method;
  bool needsSignin;  // with sign-in on, only for a valid bearer token
  RouteFn fn;
};

}  // namespace

std::string tokenHash(std::string_view token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // Without the system's randomness no code or token can be handed out safely.
    std::abort();
  }
  std::string out;
  out.reserve(bytes * 2);
  for (char c : raw) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

std::string escapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Service::Service(ServiceOptions options, std::shared_ptr<Logger> log, std::unique_ptr<Store> store)
    : options_(std::move(options)), log_(std::move(log)), store_(std::move(store)) {
  momentsDelayMs_ = options_.momentsDelay.count();
  momentsFail_ = options_.momentsFail;
  momentsUnauthorized_ = options_.momentsUnauthorized;
}

Result<std::unique_ptr<Service>> Service::start(ServiceOptions options, std::shared_ptr<Logger> log) {
  auto store = Store::open(options.dataDir);
  if (!store) return std::unexpected(store.error());
  auto last = (*store)->lastMomentId();
  if (!last) return std::unexpected(last.error());
  std::unique_ptr<Service> service(new Service(std::move(options), log, std::move(*store)));
  service->hub_.last = *last;
  HttpServer::Options http;
  http.port = service->options_.port;
  Service* self = service.get();
  auto server = HttpServer::start(http, [self](const Incoming& in) { return self->handle(in); }, log);
  if (!server) return std::unexpected(server.error());
  service->server_ = std::move(*server);
  return service;
}

Service::~Service() { stop(); }

void Service::stop() {
  stop_.request_stop();
  {
    std::lock_guard lock(hub_.mu);
  }
  hub_.cv.notify_all();
  if (server_) server_->stop();
}

unsigned short Service::port() const { return server_ ? server_->port() : 0; }

std::string Service::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

SysTime Service::now() const { return options_.now ? options_.now() : std::chrono::system_clock::now(); }

std::string Service::nowText() const { return formatTime(now()); }

Caller Service::identify(const Incoming& in) {
  Caller caller;
  if (!in.headers.has("Authorization")) return caller;
  const std::string auth = in.headers.get("Authorization");
  caller.kind = Caller::Kind::unknown;
  if (!startsWithNoCase(auth, "Bearer ")) return caller;
  const std::string_view token = std::string_view(auth).substr(7);
  if (token.empty() || token.size() > kTokenLimit) return caller;
  auto found = store_->findToken(tokenHash(token));
  if (!found) {
    log_->error("token lookup failed", {{"err", found.error().text}});
    return caller;
  }
  if (!*found) return caller;
  caller.token = **found;
  caller.kind = caller.token.revoked ? Caller::Kind::revoked : Caller::Kind::valid;
  return caller;
}

Answer Service::unauthorized(const Incoming& in, bool ended) const {
  Answer a;
  if (in.path.starts_with("/api/") || in.path == "/signout" || in.path.starts_with("/test/")) {
    a = Answer::json(401, Json{{"error", ended ? "this sign-in has ended" : "sign in first"}});
  } else {
    a = renderPage(401, "signin-needed.html", {{"reason", ended ? "This sign-in has ended." : "Sign in first."}});
  }
  a.headers.set("WWW-Authenticate", "Bearer");
  if (ended) a.headers.set("X-Lumetra-Signed-Out", "1");
  return a;
}

Answer Service::serverError(const Error& e) const {
  log_->error("request failed", {{"err", e.text}});
  return Answer::json(500, Json{{"error", "the service failed"}});
}

Answer Service::handle(const Incoming& in) {
  const Caller caller = identify(in);
  // A token that was signed out ends every request that carries it, whatever it asks.
  Answer a = caller.kind == Caller::Kind::revoked ? unauthorized(in, true) : route(in, caller);
  record(in, caller, a);
  return a;
}

void Service::record(const Incoming& in, const Caller& caller, const Answer& a) {
  // Uploads and sign-outs: what the shell sends on its own.
  const bool upload = in.path.starts_with("/api/") && !in.path.starts_with("/api/app");
  if (in.method != "POST" || !(upload || in.path == "/signout")) return;
  Attempt at{nowText(), in.path, a.status, caller.kind != Caller::Kind::none, a.headers.has("X-Lumetra-Signed-Out")};
  std::lock_guard lock(attemptsMu_);
  attempts_.push_back(std::move(at));
  if (attempts_.size() > kAttemptsKept) attempts_.pop_front();
}

Answer Service::route(const Incoming& in, const Caller& caller) {
  static const std::vector<Route> routes = {
      {"/healthz", "GET", false, [](Service&, const Incoming&, const Caller&) { return Answer::text(200, "ok\n"); }},
      {"/api/app", "GET", false, [](Service& s, const Incoming& i, const Caller&) { return s.appInfo(i); }},
      {"/api/app/signin", "POST", false, [](Service& s, const Incoming& i, const Caller&) { return s.startSignin(i); }},
      {"/api/app/token", "POST", false, [](Service& s, const Incoming& i, const Caller&) { return s.pollToken(i); }},
      {"/signout", "POST", false, [](Service& s, const Incoming& i, const Caller& c) { return s.signout(i, c); }},
      {"/verify", "GET", false, [](Service& s, const Incoming& i, const Caller&) { return s.verifyPage(i); }},
      {"/verify", "POST", false, [](Service& s, const Incoming& i, const Caller&) { return s.verifyPost(i); }},
      {"/api/moments", "POST", true, [](Service& s, const Incoming& i, const Caller& c) { return s.postMoment(i, c); }},
      {"/api/moments", "GET", true, [](Service& s, const Incoming& i, const Caller& c) { return s.listMoments(i, c); }},
      {"/api/moments/stream", "GET", true,
       [](Service& s, const Incoming& i, const Caller& c) { return s.streamMoments(i, c); }},
      {"/api/plans/sync", "POST", true, [](Service& s, const Incoming& i, const Caller& c) { return s.syncPlans(i, c); }},
      {"/api/plans", "GET", true, [](Service& s, const Incoming& i, const Caller& c) { return s.listPlans(i, c); }},
      {"/api/exchanges", "POST", true,
       [](Service& s, const Incoming& i, const Caller& c) { return s.postExchanges(i, c); }},
      {"/api/settings", "GET", true, [](Service& s, const Incoming& i, const Caller& c) { return s.getSettings(i, c); }},
      {"/api/settings", "POST", true, [](Service& s, const Incoming& i, const Caller& c) { return s.putSettings(i, c); }},
      {"/api/timeline", "GET", true, [](Service& s, const Incoming& i, const Caller& c) { return s.timeline(i, c); }},
      {"/desk", "GET", true, [](Service& s, const Incoming&, const Caller&) { return s.page("desk.html"); }},
      {"/timeline", "GET", true,
       [](Service& s, const Incoming&, const Caller&) { return s.page("timeline.html"); }},
      {"/settings", "GET", true,
       [](Service& s, const Incoming&, const Caller&) { return s.page("settings.html"); }},
      {"/download/mac/latest.json", "GET", false, [](Service& s, const Incoming&, const Caller&) { return s.latest("mac"); }},
      {"/download/mac", "GET", false, [](Service& s, const Incoming&, const Caller&) { return s.downloadPage("mac"); }},
      {"/download/linux/latest.json", "GET", false,
       [](Service& s, const Incoming&, const Caller&) { return s.latest("linux"); }},
      {"/download/linux", "GET", false, [](Service& s, const Incoming&, const Caller&) { return s.downloadPage("linux"); }},
      {"/", "GET", false,
       [](Service&, const Incoming&, const Caller&) {
         Answer a;
         a.status = 303;
         a.headers.set("Location", "desk");
         return a;
       }},
      {"/favicon.ico", "GET", false, [](Service&, const Incoming&, const Caller&) { return Answer::text(404, ""); }},
  };

  if (in.path.starts_with("/assets/")) {
    if (in.method != "GET" && in.method != "HEAD") return Answer::json(405, Json{{"error", "use GET"}});
    return asset(in);
  }
  if (in.path.starts_with("/test/")) {
    if (!options_.testEndpoints) return Answer::json(404, Json{{"error", "not found"}});
    return testRoute(in);
  }

  const std::string_view method = in.method == "HEAD" ? std::string_view("GET") : std::string_view(in.method);
  std::string allowed;
  for (const Route& r : routes) {
    if (r.path != in.path) continue;
    if (r.method != method) {
      allowed += (allowed.empty() ? "" : ", ") + std::string(r.method);
      continue;
    }
    if (r.needsSignin && options_.signin && caller.kind != Caller::Kind::valid) return unauthorized(in, false);
    return r.fn(*this, in, caller);
  }
  if (!allowed.empty()) {
    Answer a = Answer::json(405, Json{{"error", "use " + allowed}});
    a.headers.set("Allow", allowed);
    return a;
  }
  if (in.path.starts_with("/api/")) return Answer::json(404, Json{{"error", "not found"}});
  return renderPage(404, "not-found.html", {});
}

}  // namespace lumetra::service
