// The device-code sign-in against a scripted local service.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "../shell/app_fixture.h"
#include "support/browser_opener.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/test_server.h"

using namespace lumetra;
using namespace std::chrono_literals;
using namespace lumetra::test;

namespace {

Reply json(int status, const Json& body) { return Reply::json(status, body); }

class SignInTest : public lumetra::test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // One "second" of the service's intervals is 10 ms here.
    options.timing.signinUnit = 10ms;
    options.timing.signinMinPause = 10ms;
    options.timing.signinMinDeadline = 600ms;
    options.timing.slowDownStep = 50ms;
    options.timing.signinRetry = 20ms;
    options.service = server.url();
    const auto opener = dir / "opener.sh";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir / "opened.txt").string() << "'\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    options.opener = opener.string();
    server.route("/api/app", [](const Request&) { return json(200, {{"signin", true}}); });
  }

  // The start answer of a code flow.
  void offerCode(std::string userCode, int interval = 1, int expiresIn = 60) {
    server.route("/api/app/signin", [=](const Request&) {
      return json(200, {{"deviceCode", "dev-123"},
                        {"userCode", userCode},
                        {"verifyURL", "https://svc.example/verify"},
                        {"interval", interval},
                        {"expiresIn", expiresIn}});
    });
  }

  // Starts the application and brings the state to "needed".
  void startNeeded() {
    start();
    app().signin().check(ctx());
    ASSERT_EQ(app().GetStatus().signin, "needed");
  }

  int starts() {
    int n = 0;
    for (const auto& r : server.requests()) n += r.path() == "/api/app/signin";
    return n;
  }

  // Starts a new attempt once the previous one has ended.
  bool signInAgain() {
    const int before = starts();
    return eventually([&] {
      app().SignIn();
      return starts() > before;
    });
  }

  std::vector<Request> polls() {
    std::vector<Request> out;
    for (const auto& r : server.requests()) {
      if (r.path() == "/api/app/token") out.push_back(r);
    }
    return out;
  }

  TestServer server;
};

}  // namespace

TEST_F(SignInTest, CodesAreShownWithAHyphenOnlyWhenEightLong) {
  struct Case {
    std::string sent, shown;
  } cases[] = {{"ABCDEFGH", "ABCD-EFGH"}, {"ABC123", "ABC123"}, {"ABCDEFGHI", "ABCDEFGHI"}};
  for (const auto& c : cases) {
    offerCode(c.sent);
    std::atomic<int> polled{0};
    server.route("/api/app/token", [&](const Request&) {
      if (++polled < 2) return json(202, {{"pending", true}});
      return json(200, {{"token", "tok-" + c.sent}, {"name", "Ada"}, {"email", "ada@x.org"}});
    });
    if (app().GetStatus().signin == "") startNeeded();
    ASSERT_TRUE(signInAgain()) << c.sent;
    ASSERT_TRUE(eventually([&] {
      const auto lines = consoleTexts();
      return app().GetStatus().signin == "on" && !lines.empty() && lines.back().starts_with("This computer is signed in");
    })) << c.sent;
    bool sawCode = false;
    for (const auto& e : window.events("status")) {
      if (e.payload["signin"] == "waiting" && e.payload.value("code", "") == c.shown) sawCode = true;
    }
    EXPECT_TRUE(sawCode) << c.sent;
    const Status s = app().GetStatus();
    EXPECT_EQ(s.who, "Ada");
    EXPECT_TRUE(s.code.empty() && s.verify.empty() && s.problem.empty());
    EXPECT_EQ(*credentials->load(server.url()), "tok-" + c.sent);
    const auto lines = consoleTexts();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Opened Lumetra in your browser. Allow the code " + c.shown + " there to sign this computer in."),
              lines.end());
    EXPECT_EQ(lines.back(), "This computer is signed in to Lumetra as Ada.");
    // The poll carries the device code and this computer's name, and no sign-in.
    const auto p = polls();
    ASSERT_FALSE(p.empty());
    const auto body = parseJson(p.back().body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["deviceCode"], "dev-123");
    EXPECT_EQ((*body)["device"], app().deviceName());
    EXPECT_FALSE(p.back().headers.has("Authorization"));
    // Signed out for the next case.
    app().signin().ended();
    EXPECT_EQ(app().GetStatus().signin, "needed");
  }
  // The verification page was opened each time.
  std::ifstream opened(dir / "opened.txt");
  std::string line;
  int n = 0;
  while (std::getline(opened, line)) n += line == "https://svc.example/verify";
  EXPECT_EQ(n, 3);
}

TEST_F(SignInTest, PollingStartsWhileTheBrowserTheOpenerStartedStillRuns) {
  // The opener starts a browser that keeps its output, and exits: the sign-in goes on.
  const BrowserOpener opener(dir.path());
  options.opener = opener.path();
  offerCode("ABCDEFGH");
  server.route("/api/app/token", [](const Request&) { return json(200, {{"token", "t"}, {"name", "Ada"}}); });
  startNeeded();
  app().SignIn();
  ASSERT_TRUE(eventually([&] { return app().GetStatus().signin == "on"; }));
  const int browser = opener.browser();
  ASSERT_GT(browser, 0);
  EXPECT_EQ(::kill(browser, 0), 0);
}

TEST_F(SignInTest, ShortIntervalAndExpiryStillWaitAMinimumAndNeverPollLate) {
  offerCode("ABCDEFGH", 0, 30);  // 1 unit pause at the least; 60-unit deadline at the least
  std::mutex mu;
  std::vector<Clock::time_point> times;
  server.route("/api/app/token", [&](const Request&) {
    std::lock_guard lock(mu);
    times.push_back(Clock::now());
    return json(202, {{"pending", true}});
  });
  startNeeded();
  const auto started = Clock::now();
  app().SignIn();
  // The status changes first and the console line follows it.
  ASSERT_TRUE(eventually([&] {
    const auto lines = consoleTexts();
    return !lines.empty() && lines.back().starts_with("Sign-in: ");
  }));
  const Status s = app().GetStatus();
  EXPECT_EQ(s.signin, "needed");
  EXPECT_EQ(s.problem, "the code ran out before it was allowed. Start again");
  EXPECT_EQ(consoleTexts().back(), "Sign-in: the code ran out before it was allowed. Start again");
  std::lock_guard lock(mu);
  ASSERT_GE(times.size(), 5u);
  EXPECT_GE(times.front() - started, 10ms);                  // the first poll waits one pause
  EXPECT_LE(times.back() - started, 600ms + 300ms);          // none after the deadline
  EXPECT_GE(Clock::now() - started, 600ms);                  // and the deadline is at least the minimum
}

TEST_F(SignInTest, WildIntervalsAndExpiriesAreHeldToASaneRange) {
  // Numbers too large for any clock, and numbers that aren't whole, as the service sent
  // them: none overflows into a pause or deadline that has passed.
  struct Case {
    const char* answer;  // the start answer's "interval" and "expiresIn"
  } cases[] = {
      {R"("interval":9223372036854775807,"expiresIn":9223372036854775807)"},
      {R"("interval":18446744073709551615,"expiresIn":18446744073709551615)"},
      {R"("interval":1e300,"expiresIn":1e300)"},
      {R"("interval":-9223372036854775808,"expiresIn":-1.5)"},
      {R"("interval":0.5,"expiresIn":2.5)"},
  };
  std::atomic<int> polled{0};
  server.route("/api/app/token", [&](const Request&) {
    if (++polled % 2 == 1) return json(202, {{"pending", true}});
    return json(200, {{"token", "t"}, {"name", "Ada"}});
  });
  for (const auto& c : cases) {
    server.route("/api/app/signin", [&](const Request&) {
      Reply r(200, std::string(R"({"deviceCode":"d","userCode":"ABCDEFGH","verifyURL":"https://x.example/v",)") +
                       c.answer + "}");
      r.header("Content-Type", "application/json");
      return r;
    });
    if (app().GetStatus().signin == "") startNeeded();
    const int before = static_cast<int>(polls().size());
    ASSERT_TRUE(signInAgain()) << c.answer;
    ASSERT_TRUE(eventually([&] { return app().GetStatus().signin == "on"; })) << c.answer;
    EXPECT_EQ(static_cast<int>(polls().size()) - before, 2) << c.answer;
    app().signin().ended();
  }
}

TEST_F(SignInTest, SlowDownLengthensThePauseEachTime) {
  offerCode("ABCDEFGH", 5);  // 50 ms, plus 50 ms for every slowDown
  std::mutex mu;
  std::vector<Clock::time_point> times;
  server.route("/api/app/token", [&](const Request&) {
    std::lock_guard lock(mu);
    times.push_back(Clock::now());
    if (times.size() <= 3) return json(202, {{"pending", true}, {"slowDown", true}});
    return json(200, {{"token", "t"}, {"name", "Ada"}});
  });
  startNeeded();
  app().SignIn();
  ASSERT_TRUE(eventually([&] { return app().GetStatus().signin == "on"; }));
  std::lock_guard lock(mu);
  ASSERT_EQ(times.size(), 4u);
  EXPECT_GE(times[1] - times[0], 100ms);
  EXPECT_GE(times[2] - times[1], 150ms);
  EXPECT_GE(times[3] - times[2], 200ms);
}

TEST_F(SignInTest, FailuresBecomeTheProblemWithoutOneTrailingFullStop) {
  struct Case {
    int status;
    Json answer;
    std::string problem;
  } cases[] = {
      {200, Json::object(), "the service answered 200"},
      {400, {{"error", "That code was refused."}}, "That code was refused"},
      {400, {{"error", "Refused.."}}, "Refused."},
      {410, Json::object(), "the service answered 410"},
  };
  startNeeded();
  for (const auto& c : cases) {
    offerCode("ABCDEFGH");
    server.route("/api/app/token", [&](const Request&) { return json(c.status, c.answer); });
    ASSERT_TRUE(signInAgain()) << c.problem;
    // The status changes first and the console line follows it.
    ASSERT_TRUE(eventually([&] { return consoleTexts().back() == "Sign-in: " + c.problem; })) << c.problem;
    const Status s = app().GetStatus();
    EXPECT_EQ(s.problem, c.problem);
    EXPECT_EQ(s.signin, "needed");
    EXPECT_TRUE(s.code.empty() && s.verify.empty());
  }
  // The start itself failing.
  server.route("/api/app/signin", [](const Request&) { return json(503, {{"error", "Busy."}}); });
  ASSERT_TRUE(signInAgain());
  ASSERT_TRUE(eventually([&] { return consoleTexts().back() == "Sign-in: Busy"; }));
  EXPECT_EQ(app().GetStatus().problem, "Busy");
}

TEST_F(SignInTest, CancelWhileWaitingReturnsToNeededSilently) {
  offerCode("ABCDEFGH", 100);  // a long pause: the cancel comes first
  server.route("/api/app/token", [](const Request&) { return json(202, {{"pending", true}}); });
  startNeeded();
  app().update([](Status& s) { s.problem = "earlier problem"; });
  app().SignIn();
  ASSERT_TRUE(eventually([&] { return consoleTexts().back().starts_with("Opened Lumetra in your browser."); }));
  const auto linesBefore = consoleTexts().size();
  app().CancelSignIn();
  ASSERT_TRUE(eventually([&] { return app().GetStatus().signin == "needed"; }));
  const Status s = app().GetStatus();
  EXPECT_TRUE(s.code.empty() && s.verify.empty());
  EXPECT_EQ(s.problem, "");  // cleared on entering "waiting", not set by the cancel
  EXPECT_EQ(consoleTexts().size(), linesBefore);
  EXPECT_TRUE(polls().empty());
}

TEST_F(SignInTest, OneAttemptAtATimeAndOnlyFromNeeded) {
  offerCode("ABCDEFGH", 100);
  server.route("/api/app/token", [](const Request&) { return json(202, {{"pending", true}}); });
  start();
  for (const char* state : {"", "off", "on", "waiting"}) {
    app().update([&](Status& s) { s.signin = state; });
    app().SignIn();
  }
  app().update([](Status& s) { s.signin = "needed"; });
  app().SignIn();
  app().SignIn();
  ASSERT_TRUE(eventually([&] { return app().GetStatus().signin == "waiting"; }));
  app().SignIn();
  std::this_thread::sleep_for(50ms);
  int starts = 0;
  for (const auto& r : server.requests()) starts += r.path() == "/api/app/signin";
  EXPECT_EQ(starts, 1);
  app().CancelSignIn();
  ASSERT_TRUE(eventually([&] { return app().GetStatus().signin == "needed"; }));
}

TEST_F(SignInTest, CheckDecidesTheStateFromTheServiceAndTheStore) {
  start();
  // 404 counts as sign-in off.
  server.route("/api/app", [](const Request&) { return Reply(404); });
  app().signin().check(ctx());
  EXPECT_EQ(app().GetStatus().signin, "off");
  EXPECT_TRUE(consoleTexts().size() == 1);  // only start-up's line: "off" says nothing

  // A sign-in stored for another service address is ignored.
  server.route("/api/app", [](const Request&) { return json(200, {{"signin", true}}); });
  ASSERT_TRUE(signinStore().save("https://elsewhere.example", "t", "Bob", ""));
  app().signin().check(ctx());
  EXPECT_EQ(app().GetStatus().signin, "needed");
  EXPECT_EQ(consoleTexts().back(), "The service has sign-in on, and this computer isn't signed in.");

  ASSERT_TRUE(signinStore().save(server.url(), "t", "Ada", ""));
  app().signin().check(ctx());
  EXPECT_EQ(app().GetStatus().signin, "on");
  EXPECT_EQ(app().GetStatus().who, "Ada");
  EXPECT_EQ(consoleTexts().back(),
            "Signed in to the service as Ada. Sign out is in the title bar and the Lumetra menu.");
  const auto lines = consoleTexts().size();
  app().signin().check(ctx());  // no change, no line
  EXPECT_EQ(consoleTexts().size(), lines);
  // The check sends no sign-in.
  for (const auto& r : server.requests()) EXPECT_FALSE(r.headers.has("Authorization"));
}

TEST_F(SignInTest, CheckIsRetriedWhileTheServiceGivesNoAnswer) {
  std::atomic<int> asked{0};
  server.route("/api/app", [&](const Request&) {
    if (++asked < 3) return Reply::drop();
    return json(200, {{"signin", false}});
  });
  start();
  app().signin().check(ctx());
  EXPECT_EQ(app().GetStatus().signin, "");
  ASSERT_TRUE(eventually([&] { return app().GetStatus().signin == "off"; }));
  EXPECT_EQ(asked, 3);
}

// Each time the service comes back the shell checks again; while it keeps going away those
// checks fail, and their retries must not add up.
TEST_F(SignInTest, ChecksThatFailWhileARetryWaitsAddNoRetryOfTheirOwn) {
  options.timing.signinRetry = 100ms;
  std::atomic<int> asked{0};
  server.route("/api/app", [&](const Request&) {
    ++asked;
    return Reply::drop();
  });
  start();
  constexpr int kChecks = 6;
  for (int i = 0; i < kChecks; ++i) app().signin().check(ctx());
  ASSERT_EQ(asked, kChecks);
  const auto since = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const int retries = asked - kChecks;
  const auto waited = std::chrono::steady_clock::now() - since;
  // One waiting retry asks once a period at most; six would ask six times as often.
  EXPECT_GE(retries, 1);
  EXPECT_LE(retries, waited / options.timing.signinRetry + 1);
}

TEST_F(SignInTest, SignOutAndSignedOut) {
  std::atomic<int> signouts{0};
  server.route("/signout", [&](const Request&) {
    ++signouts;
    return Reply::redirect(302, "/signout");  // not followed
  });
  start();
  app().SignOut();  // nothing stored: no request, no line
  EXPECT_EQ(signouts, 0);
  EXPECT_EQ(consoleTexts().size(), 1u);

  ASSERT_TRUE(signinStore().save(server.url(), "tok-9", "Ada", ""));
  app().update([](Status& s) {
    s.signin = "on";
    s.who = "Ada";
  });
  app().SignOut();
  EXPECT_EQ(signouts, 1);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].headers.get("Authorization"), "Bearer tok-9");
  const Status s = app().GetStatus();
  EXPECT_EQ(s.signin, "needed");
  EXPECT_EQ(s.who, "");
  EXPECT_EQ(*credentials->load(server.url()), "");
  EXPECT_FALSE(std::filesystem::exists(options.configDir / "signin.json"));

  app().signin().ended();  // a second report acts no more
  const auto lines = consoleTexts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "This computer is signed out of Lumetra."), 1);
}

TEST_F(SignInTest, SignOutWithTheServiceDownStillForgets) {
  options.service = "http://127.0.0.1:1";
  start();
  ASSERT_TRUE(signinStore().save("http://127.0.0.1:1", "t", "Ada", ""));
  app().SignOut();
  const auto lines = consoleTexts();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "Couldn't reach the service to end this computer's sign-in there; it's forgotten here.");
  EXPECT_EQ(lines.back(), "This computer is signed out of Lumetra.");
  EXPECT_EQ(signinStore().token("http://127.0.0.1:1"), "");
}

TEST_F(SignInTest, NeedSigninActsOnceUntilAnswered) {
  start();
  for (const char* state : {"waiting", "needed"}) {
    app().update([&](Status& s) { s.signin = state; });
    const auto lines = consoleTexts().size();
    app().signin().needed();
    EXPECT_EQ(app().GetStatus().signin, state);
    EXPECT_EQ(consoleTexts().size(), lines);
  }
  app().update([](Status& s) { s.signin = "on"; });
  app().signin().needed();
  EXPECT_EQ(app().GetStatus().signin, "needed");
  EXPECT_EQ(consoleTexts().back(),
            "The service needs this computer to sign in before it takes what it observes. Moments are held until then.");
}

namespace {

// A keyring that doesn't answer while `locked`, as one waiting for its unlock prompt
// looks once the credential store gives up on it.
class LockedKeyring : public CredentialStore {
 public:
  Result<std::string> load(const std::string&) override {
    if (locked) return fail("credential store: no answer within 15s", ErrorKind::timeout);
    return std::string("kept-token");
  }
  Result<> store(const std::string&, const std::string&) override { return {}; }
  Result<> remove(const std::string&) override { return {}; }
  std::atomic<bool> locked{true};
};

}  // namespace

// A sign-in is kept, but the keyring holding its token doesn't answer: the shell doesn't
// know whether it is signed in, and says so; it never shows itself signed out, neither at
// the check nor when the service refuses a moment sent without the token.
TEST_F(SignInTest, AKeyringThatDoesntAnswerLeavesTheSignInUndecided) {
  auto keyring = std::make_shared<LockedKeyring>();
  credentials = keyring;
  options.configDir = dir / "Lumetra";
  lumetra::test::writeFile(options.configDir / "signin.json",
                           dumpJson(Json{{"service", server.url()}, {"name", "Ada"}}));
  options.timing.signinRetry = 1h;  // the test asks again itself
  start();
  app().signin().check(ctx());
  EXPECT_EQ(app().GetStatus().signin, "");
  const std::string line =
      "Couldn't read this computer's sign-in from the credential store (credential store: no answer within 15s). "
      "Moments are held; Lumetra asks again in a moment.";
  EXPECT_EQ(consoleTexts().back(), line);
  app().signin().needed();  // the service refused a moment that went without the token
  EXPECT_EQ(app().GetStatus().signin, "");
  app().signin().check(ctx());
  const auto lines = consoleTexts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);

  keyring->locked = false;
  app().signin().check(ctx());
  EXPECT_EQ(app().GetStatus().signin, "on");
  EXPECT_EQ(app().GetStatus().who, "Ada");
}

// An opener that runs the browser in the foreground, as xdg-open does on a desktop it
// doesn't recognise, returns only when the browser is closed: the sign-in polls and
// finishes meanwhile, and a Cancel ends an attempt while it still runs.
TEST_F(SignInTest, AnOpenerThatStaysInTheForegroundHoldsUpNothing) {
  const auto pidFile = dir / "opener.pid";
  const auto opener = dir / "foreground-opener.sh";
  std::ofstream(opener) << "#!/bin/sh\necho $$ >> '" << pidFile.string() << "'\nexec sleep 60\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  options.opener = opener.string();
  struct EndOpeners {
    std::filesystem::path pidFile;
    ~EndOpeners() {
      std::ifstream in(pidFile);
      for (int pid = 0; in >> pid;) {
        if (pid > 0) ::kill(pid, SIGKILL);
      }
    }
  } endOpeners{pidFile};
  offerCode("ABCDEFGH");
  std::atomic<bool> allowed{false};
  server.route("/api/app/token", [&](const Request&) {
    if (!allowed) return json(202, {{"pending", true}});
    return json(200, {{"token", "t"}, {"name", "Ada"}});
  });
  startNeeded();

  // Cancelled while the opener is still in the foreground.
  app().SignIn();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pidFile) && !polls().empty(); }));
  app().CancelSignIn();
  ASSERT_TRUE(eventually([&] { return app().GetStatus().signin == "needed"; }));

  // Allowed while the second opener is still in the foreground.
  ASSERT_TRUE(signInAgain());
  ASSERT_TRUE(eventually([&] { return app().GetStatus().signin == "waiting"; }));
  allowed = true;
  ASSERT_TRUE(eventually([&] { return app().GetStatus().signin == "on"; }));
  std::ifstream in(pidFile);
  int first = 0, second = 0;
  in >> first >> second;
  ASSERT_GT(second, 0);
  EXPECT_EQ(::kill(second, 0), 0) << "the opener still runs";
}
