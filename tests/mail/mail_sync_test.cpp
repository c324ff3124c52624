#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "shell/platform_words.h"
#include "support/files.h"
#include "shell/app_fixture.h"
#include "shell/mail_sync.h"
#include "support/eventually.h"
#include "support/test_server.h"

using namespace lumetra;
using namespace std::chrono_literals;
using namespace lumetra::test;

namespace {

// The summary's date is local time: a zone of its own (5:30 ahead of UTC) set before any
// thread starts shows that it is.
const bool zoneSet = [] {
  ::setenv("TZ", "XST-5:30", 1);
  ::tzset();
  return true;
}();

// A mail reader whose answer the test sets, which records every since point and can be
// held inside a read until the test lets it go.
class FakeReader {
 public:
  MailReader fn() {
    return [this](std::stop_token ctx, SysTime since) -> Result<std::vector<MailMessage>> {
      std::unique_lock lock(mu_);
      sinces_.push_back(since);
      ++inside_;
      cv_.notify_all();
      const bool released = cv_.wait(lock, ctx, [&] { return !hold_; });
      --inside_;
      if (!released) return std::unexpected(Error("stopped", ErrorKind::cancelled));
      return answer_;
    };
  }
  void answer(Result<std::vector<MailMessage>> a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  int inside() const {
    std::lock_guard lock(mu_);
    return inside_;
  }
  std::vector<SysTime> sinces() const {
    std::lock_guard lock(mu_);
    return sinces_;
  }
  std::size_t reads() const { return sinces().size(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Result<std::vector<MailMessage>> answer_ = std::vector<MailMessage>{};
  std::vector<SysTime> sinces_;
  bool hold_ = false;
  int inside_ = 0;
};

MailMessage msg(std::string id, std::string direction, std::optional<SysTime> at, std::vector<std::string> with,
                std::string subject = "") {
  return MailMessage{std::move(id), std::move(direction), at, std::move(with), std::move(subject)};
}

const SysTime kAt = SysTime(std::chrono::seconds(1709632800));  // 2024-03-05T10:00:00Z

class MailSyncTest : public lumetra::test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    server.route("/api/exchanges", [this](const Request&) {
      std::lock_guard lock(replyMu_);
      return reply_;
    });
    options.service = server.url();
    options.timing.mailPeriod = 1h;
    options.mailReader = reader.fn();
  }
  void TearDown() override {
    AppTest::TearDown();
    server.stop();  // its handler reads the reply below, which goes first
  }
  void replyWith(Reply r) {
    std::lock_guard lock(replyMu_);
    reply_ = std::move(r);
  }
  void setMailOn(bool on) { ASSERT_TRUE(device().update([&](Device& d) { d.mail = on; })); }
  // Start-up, then the sync task.
  void startSync() {
    start();
    app().go(ctx(), [this](std::stop_token c) { app().mail().run(c); });
  }
  std::size_t devicePushes() const { return window.events("device").size(); }
  std::string note() { return app().GetDevice().mailNote; }
  std::vector<nlohmann::json> bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.requests()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  TestServer server;
  FakeReader reader;

 private:
  std::mutex replyMu_;
  Reply reply_{200, R"({"kept":0,"again":0,"dropped":0})"};
};

}  // namespace

TEST(MailSinceText, WeekdayDayMonthAndTimeInLocalTime) {
  ASSERT_TRUE(zoneSet);
  // 2025-03-04T03:35:59Z is 09:05 in the test's zone.
  EXPECT_EQ(mailSinceText(SysTime(std::chrono::seconds(1741059359))), "Tue 4 Mar 09:05");
  // 2024-12-31T18:29:00Z: the last minute of the year there.
  EXPECT_EQ(mailSinceText(SysTime(std::chrono::seconds(1735669740))), "Tue 31 Dec 23:59");
}

TEST_F(MailSyncTest, NoMessagesMakeNoRequestAndAdvanceMailSince) {
  const SysTime before = std::chrono::system_clock::now();
  auto sent = app().mail().pass(ctx());
  const SysTime after = std::chrono::system_clock::now();
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(server.requestCount(), 0u);
  ASSERT_EQ(reader.reads(), 1u);
  const SysTime since = reader.sinces()[0];
  // Without a stored point the read goes 7 days back.
  EXPECT_GE(since, before - 168h);
  EXPECT_LE(since, after - 168h);
  const auto stored = device().get().mailSince;
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, since + 168h);
  EXPECT_EQ(*sent, "Mail: 0 messages since " + mailSinceText(since) + ", 0 new.");
}

TEST_F(MailSyncTest, SinceIsAnHourBeforeTheLastPassAndAtMostSevenDaysBack) {
  const SysTime now = std::chrono::system_clock::now();
  ASSERT_TRUE(device().update([&](Device& d) { d.mailSince = now - 2h; }));
  ASSERT_TRUE(app().mail().pass(ctx()));
  EXPECT_EQ(reader.sinces().at(0), now - 3h);

  ASSERT_TRUE(device().update([&](Device& d) { d.mailSince = now - 240h; }));
  const SysTime before = std::chrono::system_clock::now();
  ASSERT_TRUE(app().mail().pass(ctx()));
  const SysTime after = std::chrono::system_clock::now();
  EXPECT_GE(reader.sinces().at(1), before - 168h);
  EXPECT_LE(reader.sinces().at(1), after - 168h);
}

TEST_F(MailSyncTest, PostsCompleteMessagesAsExchanges) {
  ASSERT_TRUE(signinStore().save(server.url(), "tok-1", "", ""));
  reader.answer(std::vector<MailMessage>{
      msg("a@x", "in", kAt + 500ms, {"Ann <ann@x.org>"}, "hello"),
      msg("", "in", kAt, {"b@x"}),                        // no id
      msg("c@x", "out", kAt + 1s, {"d@x", "e@x", "f@x"}),  // no subject
      msg("g@x", "in", std::nullopt, {"h@x"}),            // no date
      msg("i@x", "in", kAt + 2s, {}),                     // nobody
  });
  replyWith(Reply(200, R"({"Kept":3,"AGAIN":1,"dropped":2,"ignored":""})"));
  auto sent = app().mail().pass(ctx());
  ASSERT_TRUE(sent) << sent.error().text;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/exchanges");
  EXPECT_EQ(requests[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer tok-1");
  const std::string name = app().deviceName();
  EXPECT_EQ(requests[0].body,
            R"({"source":{"kind":"adapter","key":"mail:)" + name + R"(","name":"Mail on )" + name +
                R"("},"exchanges":[)"
                R"({"id":"a@x","channel":"mail","direction":"in","at":"2024-03-05T10:00:00.5Z",)"
                R"("with":["Ann <ann@x.org>"],"subject":"hello"},)"
                R"({"id":"c@x","channel":"mail","direction":"out","at":"2024-03-05T10:00:01Z",)"
                R"("with":["d@x","e@x","f@x"],"subject":""}]})");
  EXPECT_EQ(*sent, "Mail: 5 messages since " + mailSinceText(reader.sinces()[0]) +
                       ", 3 new. 2 never kept (privacy).");
}

TEST_F(MailSyncTest, AnAllIncompleteBatchIsStillPosted) {
  reader.answer(std::vector<MailMessage>{msg("", "in", kAt, {"a@x"}), msg("b@x", "out", kAt, {})});
  auto sent = app().mail().pass(ctx());
  ASSERT_TRUE(sent) << sent.error().text;
  const auto b = bodies();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["exchanges"], nlohmann::json::array());
  EXPECT_EQ(*sent, "Mail: 2 messages since " + mailSinceText(reader.sinces()[0]) + ", 0 new.");
}

TEST_F(MailSyncTest, BatchesOfAThousandAndTheirCountsAdded) {
  std::vector<MailMessage> many;
  for (int i = 0; i < 2500; ++i) many.push_back(msg(fmt::format("m{}@x", i), "in", kAt + i * 1s, {"a@x"}));
  reader.answer(many);
  replyWith(Reply(200, R"({"kept":10,"dropped":1})"));
  auto sent = app().mail().pass(ctx());
  ASSERT_TRUE(sent) << sent.error().text;
  const auto b = bodies();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0]["exchanges"].size(), 1000u);
  EXPECT_EQ(b[1]["exchanges"].size(), 1000u);
  EXPECT_EQ(b[2]["exchanges"].size(), 500u);
  EXPECT_EQ(b[1]["exchanges"][0]["id"], "m1000@x");
  EXPECT_EQ(*sent, "Mail: 2500 messages since " + mailSinceText(reader.sinces()[0]) +
                       ", 30 new. 3 never kept (privacy).");
}

TEST_F(MailSyncTest, FailedPassesLeaveMailSinceAlone) {
  const SysTime earlier = std::chrono::system_clock::now() - 5h;
  ASSERT_TRUE(device().update([&](Device& d) { d.mailSince = earlier; }));
  const std::vector<MailMessage> two = {msg("a@x", "in", kAt, {"a@x"}), msg("b@x", "in", kAt, {"b@x"})};
  struct Case {
    std::string name;
    Result<std::vector<MailMessage>> read;
    Reply reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"reader error", std::unexpected(mailClosedError()), Reply(200), "mail isn't open"},
      {"sign-in wanted", two, Reply(401, "who are you"), "this computer needs to sign in first"},
      {"service error", two, Reply(503, "  down for a bit \n"), "the service said 503 Service Unavailable: down for a bit"},
      // The shared client follows the redirect; the target's 404 ends the pass.
      {"redirect", two, Reply::redirect(302, "/elsewhere"), "the service said 404 Not Found:"},
      {"not reachable", two, Reply::drop(), "couldn't reach the service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader.answer(c.read);
    replyWith(c.reply);
    auto sent = app().mail().pass(ctx());
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().text.starts_with(c.want)) << sent.error().text;
    EXPECT_EQ(device().get().mailSince, earlier);
  }
}

TEST_F(MailSyncTest, TheServicesRefusalsAsTheErrorSaysThem) {
  reader.answer(std::vector<MailMessage>{msg("a@x", "in", kAt, {"a@x"})});
  const struct {
    const char* name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"trimmed", Reply(500, " \n boom \t"), "the service said 500 Internal Server Error: boom"},
      // Nothing of the body to show: the form stays "<status line>: ".
      {"no body", Reply(503, ""), "the service said 503 Service Unavailable: "},
      {"white space only", Reply(400, " \r\n"), "the service said 400 Bad Request: "},
      {"not UTF-8", Reply(422, "bad \xff"), "the service said 422 Unprocessable Entity: bad \uFFFD"},
      // The 4096 bytes read end inside a character: the text ends where the last whole one does.
      {"cut inside a character", Reply(500, std::string(4095, 'x') + "\u00e9 and more"),
       "the service said 500 Internal Server Error: " + std::string(4095, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replyWith(c.reply);
    auto sent = app().mail().pass(ctx());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, c.want);
  }
}

TEST_F(MailSyncTest, AMalformedServiceAddressIsNotSent) {
  options.service = "lumetra";
  reader.answer(std::vector<MailMessage>{msg("a@x", "in", kAt, {"a@x"})});
  auto sent = app().mail().pass(ctx());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "invalid service address \"lumetra/api/exchanges\"");
  EXPECT_FALSE(device().get().mailSince);
}

TEST_F(MailSyncTest, IgnoredEndsThePassAtOnce) {
  std::vector<MailMessage> many;
  for (int i = 0; i < 1500; ++i) many.push_back(msg(fmt::format("m{}@x", i), "in", kAt, {"a@x"}));
  reader.answer(many);
  replyWith(Reply(200, R"({"kept":1000,"Ignored":"mail is off"})"));
  auto sent = app().mail().pass(ctx());
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(*sent, "Mail: the service is ignoring it (turned off in Settings → Observation).");
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_FALSE(device().get().mailSince);
}

TEST_F(MailSyncTest, StoringFailuresAreSaidAndThePassGoesOn) {
  // The configuration folder can't be made: a file stands where its parent should be.
  lumetra::test::writeFile(dir / "blocker", "x");
  options.configDir = dir / "blocker" / "Lumetra";
  const auto state = app().SetMail(true);
  EXPECT_TRUE(state.mail);
  auto sent = app().mail().pass(ctx());
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_TRUE(sent->starts_with("Mail: 0 messages since "));
  const auto lines = consoleWith("Couldn't save");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("warn Couldn't save the Mail setting: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("warn Couldn't save when Mail was last read: ")) << lines[1];
}

TEST_F(MailSyncTest, PassesFollowTheSettingAndKicks) {
  startSync();
  // Off: passes read nothing and leave the note alone. (The kick taken means that the
  // first pass is over.)
  ASSERT_TRUE(app().mail().kick());
  ASSERT_TRUE(eventually([&] { return app().mail().pendingKicks() == 0; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(reader.reads(), 0u);
  EXPECT_EQ(devicePushes(), 0u);
  EXPECT_EQ(note(), "");

  // Turned on twice: the line each time, and a pass each time.
  EXPECT_TRUE(app().SetMail(true).mail);
  ASSERT_TRUE(eventually([&] { return reader.reads() >= 1 && devicePushes() == reader.reads(); }));
  ASSERT_TRUE(eventually([&] { return note().starts_with("Mail: 0 messages since "); }));
  const std::size_t first = reader.reads();
  app().SetMail(true);
  ASSERT_TRUE(eventually([&] { return reader.reads() == first + 1 && devicePushes() == first + 1; }));
  const auto info = consoleWith(std::string(kWords.mailOn).substr(0, 14));
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "info " + std::string(kWords.mailOn));
  // The first two summaries differ (7 days back, then an hour before the first pass), so
  // both are said, at level info.
  ASSERT_TRUE(eventually([&] { return consoleWith("Mail: 0 messages").size() >= 2; }));
  EXPECT_TRUE(consoleWith("Mail: 0 messages")[0].starts_with("info "));
}

TEST_F(MailSyncTest, TheSameNoteIsSaidOnceButPushedEveryPass) {
  setMailOn(true);
  reader.answer(std::unexpected(mailClosedError()));
  startSync();
  ASSERT_TRUE(eventually([&] { return devicePushes() == 1; }));
  ASSERT_TRUE(app().mail().kick());
  ASSERT_TRUE(eventually([&] { return devicePushes() == 2; }));
  EXPECT_EQ(note(), "Mail: mail isn't open");
  EXPECT_EQ(consoleWith("Mail: "), std::vector<std::string>{"info Mail: mail isn't open"});

  // Another failure is a warning; the same again is not repeated.
  reader.answer(std::unexpected(Error("couldn't read Mail: boom")));
  ASSERT_TRUE(app().mail().kick());
  ASSERT_TRUE(eventually([&] { return devicePushes() == 3; }));
  ASSERT_TRUE(app().mail().kick());
  ASSERT_TRUE(eventually([&] { return devicePushes() == 4; }));
  EXPECT_EQ(consoleWith("Mail: "),
            (std::vector<std::string>{"info Mail: mail isn't open", "warn Mail: couldn't read Mail: boom"}));
  EXPECT_EQ(note(), "Mail: couldn't read Mail: boom");
  EXPECT_FALSE(device().get().mailSince);
}

TEST_F(MailSyncTest, TurnedOffDuringAPass) {
  setMailOn(true);
  reader.hold(true);
  startSync();
  ASSERT_TRUE(eventually([&] { return reader.inside() == 1; }));
  const auto state = app().SetMail(false);
  EXPECT_FALSE(state.mail);
  EXPECT_EQ(state.mailNote, "");
  // The running pass finishes and sets its note.
  reader.hold(false);
  ASSERT_TRUE(eventually([&] { return devicePushes() == 1; }));
  const std::string after = note();
  EXPECT_TRUE(after.starts_with("Mail: 0 messages since ")) << after;
  // Later passes leave it: the setting is off.
  ASSERT_TRUE(app().mail().kick());
  ASSERT_TRUE(eventually([&] { return app().mail().pendingKicks() == 0; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(reader.reads(), 1u);
  EXPECT_EQ(devicePushes(), 1u);
  EXPECT_EQ(note(), after);
  // Turning it off clears the note.
  EXPECT_EQ(app().SetMail(false).mailNote, "");
}

// The application is ending: the pass it cut short is no outcome, and nothing is said of it.
TEST_F(MailSyncTest, APassCutShortByTheEndSaysNothing) {
  setMailOn(true);
  reader.hold(true);
  startSync();
  ASSERT_TRUE(eventually([&] { return reader.inside() == 1; }));
  endContext();
  app().joinTasks();
  EXPECT_EQ(consoleWith("Mail: "), std::vector<std::string>{});
  EXPECT_EQ(devicePushes(), 0u);
  EXPECT_EQ(note(), "");
}

TEST_F(MailSyncTest, TicksAndTheEndOfTheContext) {
  options.timing.mailPeriod = 20ms;
  setMailOn(true);
  startSync();
  ASSERT_TRUE(eventually([&] { return reader.reads() >= 3; }));
  // A kick while the task is busy is served right after the pass.
  reader.hold(true);
  ASSERT_TRUE(eventually([&] { return reader.inside() == 1; }));
  EXPECT_TRUE(app().mail().kick());
  EXPECT_FALSE(app().mail().kick());  // one pending at most
  // TearDown ends the context while a read is held: the task must end promptly.
}
