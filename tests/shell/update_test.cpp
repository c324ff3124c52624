// The update check against a local feed, with a dialog that records what it was shown.
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/platform_words.h"
#include "app_fixture.h"
#include "shell/version.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/test_server.h"

using namespace lumetra;
using namespace std::chrono_literals;
using lumetra::test::Reply;
using lumetra::test::Request;
using lumetra::test::TestServer;

TEST(Versions, NewerComparesThreeNumbers) {
  struct Case {
    const char *a, *b;
    bool newer;
  } cases[] = {
      {"v0.2.0", "0.1.0", true},  {"0.10.0", "0.9.0", true},  {"0.1.0", "0.1.0", false},
      {"0.1.0", "0.2.0", false},  {"1.0", "0.1.0", false},    {"1.0.0-beta", "0.1.0", false},
      {"+1.0.0", "0.1.0", true},  {"-1.0.0", "0.1.0", false}, {"", "0.1.0", false},
      {"vv1.0.0", "0.1.0", false}, {"1.0.0.0", "0.1.0", false}, {"1..0", "0.1.0", false},
      {"0.2.0", "dev", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

namespace {

class UpdateTest : public lumetra::test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    options.version = "0.1.0";
    options.service = server.url();
    const auto opener = dir / "opener.sh";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened().string() << "'\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    options.opener = opener.string();
    feed("0.2.0");
  }
  void feed(std::string version) {
    server.route(std::string(kWords.updateFeed), [version](const Request&) {
      return Reply(200, dumpJson(Json{{"version", version}, {"url", "https://elsewhere.example/x.dmg"}}));
    });
  }
  std::filesystem::path opened() const { return dir / "opened.txt"; }
  std::string openedText() const { return test::readFile(opened()); }
  TestServer server;
};

}  // namespace

TEST_F(UpdateTest, QuietCheckOffersOncePerRunManualEveryTime) {
  start();
  window.answerDialogsWith("Later");
  app().updates().check(ctx(), false);
  app().updates().check(ctx(), false);
  auto dialogs = window.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].type, "question");
  EXPECT_EQ(dialogs[0].title, "Lumetra 0.2.0 is out");
  EXPECT_EQ(dialogs[0].message, "You have 0.1.0. " + std::string(kWords.installUpdate));
  EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"Download", "Later"}));
  EXPECT_EQ(consoleTexts().back(), "Lumetra 0.2.0 is out (you have 0.1.0).");
  EXPECT_EQ(openedText(), "");  // "Later" opens nothing

  window.answerDialogsWith("Download");
  app().CheckForUpdates();
  app().CheckForUpdates();
  EXPECT_EQ(window.dialogs().size(), 3u);
  // The service's own download page; the feed's address plays no part.
  const std::string page = server.url() + std::string(kWords.download) + "\n";
  EXPECT_EQ(openedText(), page + page);
}

TEST_F(UpdateTest, ManualCheckSetsOfferedSoTheQuietOneStaysSilent) {
  start();
  app().CheckForUpdates();
  app().updates().check(ctx(), false);
  EXPECT_EQ(window.dialogs().size(), 1u);
  feed("0.3.0");  // a newer one is offered again
  app().updates().check(ctx(), false);
  ASSERT_EQ(window.dialogs().size(), 2u);
  EXPECT_EQ(window.dialogs()[1].title, "Lumetra 0.3.0 is out");
}

TEST_F(UpdateTest, ManualAnswersForEveryOtherOutcomeQuietSaysNothing) {
  struct Case {
    std::function<Reply(const Request&)> answer;
    std::string type, title, message;
  } cases[] = {
      {[](const Request&) { return Reply(404); }, "warning", "Couldn't check for updates",
       "the service says 404 Not Found"},
      {[](const Request&) { return Reply(200, dumpJson(Json{{"version", "0.1.0"}})); }, "info",
       "Lumetra is up to date", "You have 0.1.0, the newest."},
      {[](const Request&) { return Reply(200, dumpJson(Json{{"version", "1.0"}})); }, "info",
       "Lumetra is up to date", "You have 0.1.0, the newest."},
      // An unreadable feed is a failure, named by the reading error.
      {[](const Request&) { return Reply(200, dumpJson(Json{{"version", 2}})); }, "warning",
       "Couldn't check for updates", "json: cannot decode number into the feed field \"version\""},
      {[](const Request&) { return Reply(200, dumpJson(Json::array({"0.2.0"}))); }, "warning",
       "Couldn't check for updates", "json: cannot decode array into the update feed"},
      {[](const Request&) { return Reply(200, "{\"version\":"); }, "warning", "Couldn't check for updates",
       "json: parse error at line 1, column 12: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
  };
  start();
  for (const auto& c : cases) {
    server.route(std::string(kWords.updateFeed), c.answer);
    const auto before = window.dialogs().size();
    app().updates().check(ctx(), false);
    EXPECT_EQ(window.dialogs().size(), before) << c.message;
    app().CheckForUpdates();
    ASSERT_EQ(window.dialogs().size(), before + 1) << c.message;
    const auto d = window.dialogs().back();
    EXPECT_EQ(d.type, c.type);
    EXPECT_EQ(d.title, c.title);
    EXPECT_EQ(d.message, c.message);
    EXPECT_TRUE(d.buttons.empty());
  }
  EXPECT_EQ(consoleTexts().size(), 1u);  // start-up's line only
}

TEST_F(UpdateTest, DevelopmentBuildNeverAsksAndNothingBeforeStartUp) {
  app().CheckForUpdates();  // the window shell hasn't started
  app().updates().check(ctx(), true);
  EXPECT_TRUE(window.dialogs().empty());
  EXPECT_EQ(server.requestCount(), 0u);
}

// A build whose version isn't a release's: the text a tree gives when it isn't the release
// ("0.1.0-dev"), and the bare "dev".
class DevelopmentBuildTest : public UpdateTest, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Versions, DevelopmentBuildTest, ::testing::Values("dev", "0.1.0-dev", "1.2.3-dev"));

TEST_P(DevelopmentBuildTest, NeverLooksForUpdates) {
  options.version = GetParam();
  start();
  app().CheckForUpdates();
  ASSERT_EQ(server.requestCount(), 0u);
  ASSERT_EQ(window.dialogs().size(), 1u);
  EXPECT_EQ(window.dialogs()[0].message, "This is a development build, so it doesn't look for updates.");
  EXPECT_EQ(window.dialogs()[0].title, "Lumetra");
  app().updates().watch(ctx());  // returns at once
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(UpdateTest, WatcherChecksAfterTheFirstWaitThenAfterEachCheck) {
  options.timing.updateFirst = 40ms;
  options.timing.updateEvery = 30ms;
  // When each check reached the feed.
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> checks;
  server.route(std::string(kWords.updateFeed), [&](const Request&) {
    const std::lock_guard held(lock);
    checks.push_back(std::chrono::steady_clock::now());
    return Reply(200, dumpJson(Json{{"version", "0.2.0"}, {"url", "https://elsewhere.example/x.dmg"}}));
  });
  start();
  window.answerDialogsWith("Later");
  const auto started = std::chrono::steady_clock::now();  // the watcher starts after this
  app().go(ctx(), [this](std::stop_token c) { app().updates().watch(c); });
  ASSERT_TRUE(test::eventually([&] { return server.requestCount() >= 3; }));
  const std::lock_guard held(lock);
  EXPECT_GE(checks[0] - started, options.timing.updateFirst);  // not before the first wait
  for (std::size_t i = 1; i < 3; ++i) EXPECT_GE(checks[i] - checks[i - 1], options.timing.updateEvery) << i;
  EXPECT_EQ(window.dialogs().size(), 1u);  // offered once in the run
}
