// Delivery against a service that flaps.
//
//   delivery_flap [moments=10000] [feed-every-us=3000]
//
// Feeds `moments` moments (one more settled focus than that) through the shell's own
// observer feed and delivery loop, with its health checks and sign-in as they run in the
// program, to a service on 127.0.0.1 that goes away and comes back, answers bursts of
// 500s, stalls past the client's time-out, answers 401 storms, ends the sign-in, and cuts
// connections in the middle of an answer (flap_server.h), over and over. Periods are
// shortened (see kTiming) so that the whole run takes about a minute. A person signs in
// whenever the shell asks, as from the window's sign-in card.
//
// Prints what the service accepted: moments fed, accepted, lost, out of order and
// duplicated, with each duplicate's cause; the console's lines counted by text; and what
// the service answered. Exits 1 when a goal is missed: a lost moment while fewer than the
// hold limit wait, a moment out of order, a duplicate the shell could have avoided, or
// two lines in a row about the same change of state.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/queue.h"
#include "flap_server.h"
#include "native/fake/fake_platform.h"
#include "shell/app.h"
#include "shell/credentials.h"

using namespace lumetra;
using namespace lumetra::bench;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

namespace {

// The shell's periods, shortened: a request gives up after 400 ms (5 s in the program)
// and the delivery loop ticks every 100 ms (3 s).
Timing shortTiming() {
  Timing t;
  t.httpTimeout = 400ms;
  t.deliveryTick = 100ms;
  t.signinRetry = 100ms;
  t.signinMinPause = 50ms;
  t.updateFirst = std::chrono::hours(1);
  t.showFallback = 0ms;
  return t;
}
const Timing kTiming = shortTiming();

// One cycle of the service's behaviour, repeated while moments are fed: about 9 s.
std::vector<Phase> schedule() {
  return {
      {Fault::none, 1000ms},  {Fault::down, 800ms},         {Fault::none, 1000ms}, {Fault::errors, 500ms},
      {Fault::none, 1000ms},  {Fault::stall, 900ms},        {Fault::none, 1000ms}, {Fault::unauthorized, 700ms},
      {Fault::none, 1000ms},  {Fault::cut, 400ms},          {Fault::none, 800ms},  {Fault::signedOut, 100ms},
  };
}

struct ConsoleLine {
  std::string level;
  std::string text;
};

// A value as the log writes it after "key=", quoted or bare, back to its text.
std::string unquote(std::string_view v) {
  if (v.empty() || v.front() != '"') return std::string(v.substr(0, v.find(' ')));
  std::string out;
  for (std::size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
    if (v[i] != '\\' || i + 1 >= v.size()) {
      out += v[i];
      continue;
    }
    const char c = v[++i];
    if (c == 'n') out += '\n';
    else if (c == 'r') out += '\r';
    else if (c == 't') out += '\t';
    else if (c == 'x' && i + 2 < v.size()) {
      out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else out += c;
  }
  return out;
}

// The console line in a log record, when it is one:
//   time=... level=INFO msg=console level=warn text="The service isn't ..."
std::optional<ConsoleLine> consoleLine(std::string_view record) {
  constexpr std::string_view kMark = " msg=console level=";
  const auto at = record.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = record.substr(at + kMark.size());
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  const auto text = rest.find(" text=");
  if (text == std::string_view::npos) return std::nullopt;
  return ConsoleLine{std::string(rest.substr(0, text)), unquote(rest.substr(text + 6))};
}

// ---- The shell, as this bench drives it ------------------------------------------------
// Every use of the application object is in this one section: it is built from its
// options, started as the program starts it, fed through its observer hook, read through
// its status and its console (every console line is also a log record, and the log holds
// them all where the console keeps the newest 200), and signed in through the operation
// the window's button calls.
class Shell {
 public:
  explicit Shell(const std::string& service) {
    AppOptions o;
    o.service = service;
    o.credentials = memoryCredentialStore();  // no configuration folder: both stores in memory
    o.opener = "true";                        // the person "opens" the sign-in page by hand
    o.timing = kTiming;
    o.platform = std::make_shared<fake::FakePlatform>();
    o.watch = [stream = stream_](std::stop_token, std::chrono::milliseconds, std::shared_ptr<Logger>, const SpawnTask&) {
      return stream;
    };
    auto log = std::make_shared<Logger>(
        [this](std::string_view record) {
          if (auto line = consoleLine(record)) {
            std::lock_guard lock(mu_);
            lines_.push_back(std::move(*line));
          }
        },
        LogLevel::info);
    app_ = std::make_unique<App>(std::move(o), std::move(log));
  }
  ~Shell() { stop(); }

  // As the window shell's start-up hook: the relay and the long-running tasks.
  void start() { app_->startup(ctx_.get_token()); }
  // Hands one settled focus to the feed, as the observer does; waits while it is busy.
  bool see(const Focus& f) { return stream_->put(f, ctx_.get_token()); }
  Status status() const { return app_->GetStatus(); }
  void signIn() { app_->SignIn(); }
  std::vector<ConsoleLine> console() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // As when the person quits: the context ends and every task with it.
  void stop() {
    if (!app_) return;
    ctx_.request_stop();
    app_->joinTasks();
    app_.reset();
  }

 private:
  std::stop_source ctx_;
  std::shared_ptr<Queue<Focus>> stream_ = std::make_shared<Queue<Focus>>(0);
  mutable std::mutex mu_;
  std::vector<ConsoleLine> lines_;
  std::unique_ptr<App> app_;
};
// ---- end of the shell's section --------------------------------------------------------

constexpr std::string_view kTitle = "moment ";

Focus focusNumber(long long i) {
  // Minute-long moments from a fixed start.
  const SysTime at = SysTime(std::chrono::seconds(1772355600)) + std::chrono::minutes(i);
  return Focus{at, "Flap", "org.example.flap", std::string(kTitle) + std::to_string(i), {}};
}

std::optional<long long> momentNumber(const std::string& body) {
  auto j = parseJson(body);
  if (!j || !j->is_object() || !j->contains("focus")) return std::nullopt;
  std::string title;
  readString((*j)["focus"], "title", title);
  if (!title.starts_with(kTitle)) return std::nullopt;
  try {
    return std::stoll(title.substr(kTitle.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The person at the window: presses "Sign in" once the card has shown for a moment, and
// again no sooner than a second after an attempt that came to nothing. Also notes the
// most moments held at once.
struct Person {
  std::atomic<long long> signIns{0};
  std::atomic<long long> mostHeld{0};

  void watch(std::stop_token stop, Shell& shell) {
    constexpr auto kNever = Clock::time_point::max();
    Clock::time_point cardSince = kNever;
    Clock::time_point pressed = Clock::now() - 1h;
    while (sleepFor(stop, 10ms)) {
      const Status s = shell.status();
      mostHeld.store(std::max(mostHeld.load(), s.held));
      const auto now = Clock::now();
      if (s.signin != "needed") {
        cardSince = kNever;
        continue;
      }
      if (cardSince == kNever) cardSince = now;
      if (now - cardSince >= 150ms && now - pressed >= 1s) {
        shell.signIn();
        ++signIns;
        pressed = now;
      }
    }
  }
};

// Digits become "#", the service's address "<service>": lines that differ only in
// counts and codes are counted as one text.
std::string pattern(std::string text, const std::string& service) {
  for (std::size_t at; (at = text.find(service)) != std::string::npos;) text.replace(at, service.size(), "<service>");
  static const std::regex digits("[0-9]+");
  return std::regex_replace(text, digits, "#");
}

bool isOfflineLine(const std::string& t) {
  return t.starts_with("The service isn't running at ") || t.starts_with("The service at ") ||
         t.starts_with("Couldn't reach the service: ");
}

// Why the shell sent a moment again after the service had kept a copy: what became of
// the answer to that copy. The shell can't avoid a duplicate when the answer never
// reached it; it could, when the answer's status line did.
struct Cause {
  std::string text;
  bool avoidable = false;
};
Cause causeOf(const Accepted& a) {
  if (a.late) return {"kept after the shell's time-out had passed (the service stalled)", false};
  if (a.unwritten) return {"the answer couldn't be written: the service went away meanwhile", false};
  if (a.cut == Cut::body) {
    return {"the answer was cut inside its body, after a whole 201 status line and headers", true};
  }
  if (a.cut == Cut::head) return {"the answer was cut inside its headers, after a whole 201 status line", true};
  return {"a whole 201 answer was written", true};
}

}  // namespace

int main(int argc, char** argv) {
  const long long moments = argc > 1 ? std::atoll(argv[1]) : 10000;
  const auto every = std::chrono::microseconds(argc > 2 ? std::atoll(argv[2]) : 3000);
  if (moments <= 0 || every.count() < 0) {
    std::fprintf(stderr, "usage: delivery_flap [moments=10000] [feed-every-us=3000]\n");
    return 2;
  }

  FlapOptions fo;
  fo.cycle = schedule();
  fo.clientTimeout = kTiming.httpTimeout;
  fo.stall = kTiming.httpTimeout + 300ms;
  fo.momentId = momentNumber;
  auto started = FlapServer::start(std::move(fo));
  if (!started) {
    std::fprintf(stderr, "delivery_flap: %s\n", started.error().text.c_str());
    return 2;
  }
  FlapServer& server = **started;
  const std::string service = server.url();

  std::printf("== Delivery against a service that flaps: %lld moments, one every %lld us\n", moments,
              static_cast<long long>(every.count()));
  std::printf("shell: request time-out %s, delivery tick %s, hold limit %zu; service: stalls %s\n",
              formatDuration(kTiming.httpTimeout).c_str(), formatDuration(kTiming.deliveryTick).c_str(),
              kTiming.holdLimit, formatDuration(kTiming.httpTimeout + 300ms).c_str());

  Shell shell(service);
  Person person;
  shell.start();
  std::jthread personThread([&](std::stop_token stop) { person.watch(stop, shell); });

  // Feed: focus i closes moment i-1. A feed held up by the delivery loop doesn't catch up
  // in a burst afterwards; it goes on at its pace from where it is.
  const auto t0 = Clock::now();
  auto next = t0;
  for (long long i = 0; i <= moments; ++i) {
    if (!shell.see(focusNumber(i))) {
      std::fprintf(stderr, "delivery_flap: the feed stopped taking focus at %lld\n", i);
      return 2;
    }
    next += every;
    const auto now = Clock::now();
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
  const double fed = Seconds(Clock::now() - t0).count();

  // The service calms down; everything held should now go out.
  server.calm();
  const auto t1 = Clock::now();
  auto distinct = [&] {
    std::vector<bool> seen(static_cast<std::size_t>(moments), false);
    long long n = 0;
    for (const Accepted& a : server.record().accepted) {
      if (a.id >= 0 && a.id < moments && !seen[static_cast<std::size_t>(a.id)]) {
        seen[static_cast<std::size_t>(a.id)] = true;
        ++n;
      }
    }
    return n;
  };
  while (Clock::now() - t1 < 60s && !(shell.status().held == 0 && distinct() == moments)) {
    std::this_thread::sleep_for(20ms);
  }
  const double drained = Seconds(Clock::now() - t1).count();
  personThread.request_stop();
  personThread.join();
  const Status status = shell.status();
  const std::vector<ConsoleLine> lines = shell.console();
  shell.stop();
  const FlapRecord rec = server.record();

  // ---- Moments ----
  std::vector<std::vector<const Accepted*>> by(static_cast<std::size_t>(moments));
  long long strays = 0, outOfOrder = 0, highest = -1;
  for (const Accepted& a : rec.accepted) {
    if (a.id < 0 || a.id >= moments) {
      ++strays;
      continue;
    }
    auto& list = by[static_cast<std::size_t>(a.id)];
    if (list.empty()) {
      if (a.id < highest) ++outOfOrder;
      highest = std::max(highest, a.id);
    }
    list.push_back(&a);
  }
  long long accepted = 0, lost = 0, duplicates = 0, avoidable = 0;
  std::map<std::string, long long> causes;  // "+ text": unavoidable, "- text": avoidable
  std::vector<long long> lostIds;
  for (long long id = 0; id < moments; ++id) {
    const auto& list = by[static_cast<std::size_t>(id)];
    if (list.empty()) {
      ++lost;
      if (lostIds.size() < 10) lostIds.push_back(id);
      continue;
    }
    ++accepted;
    const long long extra = static_cast<long long>(list.size()) - 1;
    if (extra == 0) continue;
    duplicates += extra;
    // Each copy kept whose answer the shell never saw explains one duplicate; those come
    // first, whatever order the copies were kept in (a stalled one is often kept after the
    // copy sent again).
    std::vector<Cause> all;
    for (const Accepted* a : list) all.push_back(causeOf(*a));
    std::stable_sort(all.begin(), all.end(),
                     [](const Cause& x, const Cause& y) { return !x.avoidable && y.avoidable; });
    for (long long k = 0; k < extra; ++k) {
      ++causes[(all[static_cast<std::size_t>(k)].avoidable ? "- " : "+ ") + all[static_cast<std::size_t>(k)].text];
      avoidable += all[static_cast<std::size_t>(k)].avoidable ? 1 : 0;
    }
  }
  long long dropWarnings = 0;
  for (const auto& l : lines) dropWarnings += l.text.starts_with("Holding more than ");

  std::printf("\n-- moments (fed in %.1f s, the rest delivered %.1f s after the service calmed down)\n", fed, drained);
  std::printf("fed:                        %lld\n", moments);
  std::printf("accepted by the service:    %lld (%zu acceptances in all)\n", accepted, rec.accepted.size());
  std::printf("counted as sent by shell:   %lld\n", status.sent);
  std::printf("held at the end:            %lld (most at once, sampled: %lld; hold limit %zu)\n", status.held,
              person.mostHeld.load(), kTiming.holdLimit);
  std::printf("lost:                       %lld (%lld dropped over the hold limit with a warning)\n", lost,
              dropWarnings);
  if (!lostIds.empty()) {
    std::printf("  first lost:");
    for (long long id : lostIds) std::printf(" %lld", id);
    std::printf("\n");
  }
  std::printf("out of order:               %lld\n", outOfOrder);
  std::printf("duplicated:                 %lld (%lld the shell could have avoided: it had the answer's status line)\n",
              duplicates, avoidable);
  for (const auto& [cause, n] : causes) {
    std::printf("  %6lld  %s %s\n", n, cause[0] == '+' ? "unavoidable:" : "AVOIDABLE:  ", cause.c_str() + 2);
  }
  if (strays > 0) std::printf("accepted but never fed:     %lld\n", strays);
  std::printf("sign-ins by the person:     %lld (tokens handed out: %lld)\n", person.signIns.load(), rec.tokens);

  // ---- Console ----
  std::map<std::string, std::pair<std::string, long long>> texts;
  long long repeats = 0;
  std::string previous;  // "offline" or "online": the last line about reaching the service
  for (const auto& l : lines) {
    auto& [level, n] = texts[pattern(l.text, service)];
    level = l.level;
    ++n;
    const std::string kind = isOfflineLine(l.text)                  ? "offline"
                             : l.text == "Connected to the service." ? "online"
                                                                     : "";
    if (kind.empty()) continue;
    if (kind == previous) ++repeats;
    previous = kind;
  }
  long long momentRequests = 0;
  for (const auto& [key, n] : rec.answers) momentRequests += key.starts_with("POST /api/moments") ? n : 0;
  std::printf("\n-- console: %zu lines for %lld moment requests and %lld health checks\n", lines.size(),
              momentRequests,
              [&] {
                long long n = 0;
                for (const auto& [key, c] : rec.answers) n += key.starts_with("GET /healthz") ? c : 0;
                return n;
              }());
  std::vector<std::pair<long long, std::string>> sorted;
  for (const auto& [text, v] : texts) sorted.emplace_back(v.second, fmt::format("{:5}  {}", v.first, text));
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [n, text] : sorted) std::printf("%6lld  %s\n", n, text.c_str());
  std::printf("offline/online lines repeating the previous one: %lld\n", repeats);

  // ---- Service ----
  std::printf("\n-- service: %lld connections, %lld closed on going away; faults begun:", rec.connections,
              rec.dropped);
  for (const auto& [f, n] : rec.phases) std::printf(" %s %lld", std::string(faultName(f)).c_str(), n);
  std::printf("\n");
  for (const auto& [key, n] : rec.answers) std::printf("%8lld  %s\n", n, key.c_str());

  const bool underLimit = person.mostHeld.load() < static_cast<long long>(kTiming.holdLimit) && dropWarnings == 0;
  const bool ok = (lost == 0 || !underLimit) && outOfOrder == 0 && avoidable == 0 && repeats == 0 && strays == 0;
  std::printf("\n%s: lost %lld, out of order %lld, avoidable duplicates %lld, repeated state lines %lld\n",
              ok ? "goals met" : "GOALS MISSED", lost, outOfOrder, avoidable, repeats);
  return ok ? 0 : 1;
}
