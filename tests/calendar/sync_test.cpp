// The calendar sync task, its kicks, the page's switch and the access waiter, on the fake
// platform and a local service.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "shell/platform_words.h"
#include "calendar_fixture.h"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;
using lumetra::test::Reply;
using lumetra::test::Request;

namespace {

constexpr const char* kUpToDate = "Calendar: 0 events in the next 21 days, up to date.";
const std::string kAsking(kWords.calendarAsking);
constexpr const char* kGiven = "Calendar access given.";
const std::string kRefused(kWords.calendarRefused);
const std::string kOff(kWords.calendarOff);

class CalendarSyncTest : public CalendarTest {
 protected:
  void SetUp() override {
    CalendarTest::SetUp();
    platform->setCalendarEvents("[]");
    options.timing.calendarPeriod = 1h;  // passes come from kicks unless a test shortens it
    options.timing.answerWait = 5ms;
    options.timing.showFallback = 1ms;  // the start-up task that tests wait for ends at once
    server.route("/api/plans/sync", [this](const Request&) {
      std::lock_guard lock(mu_);
      if (answers_.empty()) return Reply(200, "{}");
      Reply r = answers_.front();
      if (answers_.size() > 1) answers_.erase(answers_.begin());
      return r;
    });
  }

  // The service's answers, in turn; the last one repeats.
  void answers(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    answers_ = std::move(replies);
  }

  void setting(bool on) {
    calendarApp();  // the application reports to the local service
    ASSERT_TRUE(device().update([on](Device& d) { d.calendar = on; }));
  }

  void startSync() {
    start();
    calendarApp().go(ctx(), [this](std::stop_token c) { calendarApp().calendar().run(c); });
  }

  // Kicks, and returns once the task has taken the kick and then a second one: the pass
  // for the first has run by then.
  void kickAndSettle() {
    App& a = calendarApp();
    for (int i = 0; i < 2; ++i) {
      a.calendar().kick();
      ASSERT_TRUE(eventually([&] { return a.calendar().pendingKicks() == 0; }));
    }
  }

  std::size_t passes() const { return server.requestCount(); }

  std::mutex mu_;
  std::vector<Reply> answers_;
};

TEST_F(CalendarSyncTest, PassAtOnceThenOnKicksWithOneLinePerOutcome) {
  platform->setCalendarAccess(Access::granted);
  setting(true);
  startSync();
  ASSERT_TRUE(eventually([&] { return linesSaying(kUpToDate) == 1; }));
  EXPECT_EQ(passes(), 1u);
  // The same outcome again: no second line.
  kickAndSettle();
  EXPECT_GE(passes(), 2u);
  EXPECT_EQ(linesSaying(kUpToDate), 1);
  // Another outcome, and back: a line each time.
  answers({Reply(500, "down"), Reply(500, "down"), Reply(200, "{}")});
  kickAndSettle();
  kickAndSettle();
  kickAndSettle();
  const std::string down = "Calendar: the service said 500 Internal Server Error: down";
  EXPECT_EQ(linesSaying(down), 1);
  EXPECT_EQ(linesSaying(kUpToDate), 2);
  const auto console = calendarApp().GetConsole();
  ASSERT_FALSE(console.empty());
  for (const auto& line : console) {
    if (line.text == down) {
      EXPECT_EQ(line.level, "warn");
    } else if (line.text == kUpToDate) {
      EXPECT_EQ(line.level, "info");
    }
  }
}

TEST_F(CalendarSyncTest, ThePeriodBringsPassesWithoutKicks) {
  options.timing.calendarPeriod = 20ms;
  platform->setCalendarAccess(Access::granted);
  setting(true);
  startSync();
  EXPECT_TRUE(eventually([&] { return passes() >= 3; }));
  EXPECT_EQ(linesSaying(kUpToDate), 1);
}

TEST_F(CalendarSyncTest, NothingWhileTheSettingIsOffOrAccessNotGranted) {
  platform->setCalendarAccess(Access::granted);
  setting(false);
  startSync();
  kickAndSettle();
  EXPECT_EQ(passes(), 0u);
  platform->setCalendarAccess(Access::denied);
  setting(true);
  kickAndSettle();
  EXPECT_EQ(passes(), 0u);
  EXPECT_TRUE(platform->calendarRanges().empty());
  // Access granted later, without the switch: the next pass picks it up.
  platform->setCalendarAccess(Access::granted);
  calendarApp().calendar().kick();
  EXPECT_TRUE(eventually([&] { return passes() == 1; }));
}

TEST_F(CalendarSyncTest, KicksNeverPileUp) {
  App& a = calendarApp();
  for (int i = 0; i < 5; ++i) a.calendar().kick();
  EXPECT_EQ(a.calendar().pendingKicks(), 1u);
}

TEST_F(CalendarSyncTest, ReadErrorsNameTheCalendarAndAreSaidOnce) {
  platform->setCalendarAccess(Access::granted);
  platform->setCalendarEvents(std::nullopt, "couldn't read the calendar \u201cWork\u201d: no answer within 60s");
  setting(true);
  startSync();
  const std::string line = "Calendar: couldn't read the calendar \u201cWork\u201d: no answer within 60s";
  ASSERT_TRUE(eventually([&] { return linesSaying(line) == 1; }));
  kickAndSettle();
  EXPECT_EQ(linesSaying(line), 1);
  EXPECT_EQ(passes(), 0u);
}

TEST_F(CalendarSyncTest, SwitchOnWithAccessGrantedRunsAPassAtOnce) {
  platform->setCalendarAccess(Access::granted);
  setting(false);
  startSync();
  kickAndSettle();
  ASSERT_EQ(passes(), 0u);
  const DeviceState state = calendarApp().SetCalendar(true);
  EXPECT_TRUE(state.calendar);
  EXPECT_EQ(state.calendarAccess, "granted");
  EXPECT_TRUE(device().get().calendar);
  EXPECT_TRUE(eventually([&] { return passes() == 1; }));
}

TEST_F(CalendarSyncTest, SwitchOffLeavesTheServiceAlone) {
  platform->setCalendarAccess(Access::granted);
  setting(true);
  startSync();
  ASSERT_TRUE(eventually([&] { return passes() == 1; }));
  const DeviceState state = calendarApp().SetCalendar(false);
  EXPECT_FALSE(state.calendar);
  EXPECT_FALSE(device().get().calendar);
  kickAndSettle();
  EXPECT_EQ(passes(), 1u);
  EXPECT_EQ(platform->calendarRequests(), 0);
}

TEST_F(CalendarSyncTest, TwoSwitchesWhileAskingMakeOneRequestOneLineOneWaiter) {
  options.timing.answerLooks = 1000;
  platform->setCalendarAccess(Access::off);
  start();
  EXPECT_EQ(calendarApp().SetCalendar(true).calendarAccess, "off");
  calendarApp().SetCalendar(true);
  EXPECT_EQ(platform->calendarRequests(), 1);
  EXPECT_EQ(linesSaying(kAsking), 1);
  platform->setCalendarAccess(Access::granted);
  ASSERT_TRUE(eventually([&] { return linesSaying(kGiven) == 1; }));
  // The waiter told the page and kicked the sync.
  EXPECT_TRUE(eventually([&] { return !window.events("device").empty(); }));
  EXPECT_EQ(calendarApp().calendar().pendingKicks(), 1u);
  calendarApp().joinTasks();
  EXPECT_EQ(linesSaying(kGiven), 1);
  EXPECT_EQ(window.events("device").size(), 1u);
  // The question is over: a new one may be asked.
  platform->setCalendarAccess(Access::off);
  calendarApp().SetCalendar(true);
  EXPECT_EQ(platform->calendarRequests(), 2);
}

TEST_F(CalendarSyncTest, RefusedAccess) {
  platform->setCalendarAccess(Access::off);
  start();
  calendarApp().SetCalendar(true);
  platform->setCalendarAccess(Access::denied);
  ASSERT_TRUE(eventually([&] { return linesSaying(kRefused) == 1; }));
  EXPECT_TRUE(eventually([&] { return window.events("device").size() == 1; }));
  EXPECT_EQ(calendarApp().calendar().pendingKicks(), 0u);
  const auto console = calendarApp().GetConsole();
  for (const auto& line : console) {
    if (line.text == kRefused) {
      EXPECT_EQ(line.level, "warn");
    }
  }
}

TEST_F(CalendarSyncTest, DeniedAccessSaysWhereToTurnItOn) {
  platform->setCalendarAccess(Access::denied);
  start();
  const DeviceState state = calendarApp().SetCalendar(true);
  EXPECT_EQ(state.calendarAccess, "denied");
  EXPECT_TRUE(state.calendar);
  EXPECT_EQ(linesSaying(kOff), 1);
  EXPECT_EQ(platform->calendarRequests(), 0);
  EXPECT_EQ(calendarApp().calendar().pendingKicks(), 0u);
}

TEST_F(CalendarSyncTest, AnUnansweredQuestionEndsSilently) {
  options.timing.answerLooks = 3;
  platform->setCalendarAccess(Access::off);
  start();
  calendarApp().SetCalendar(true);
  calendarApp().joinTasks();
  EXPECT_EQ(platform->calendarRequests(), 1);
  EXPECT_EQ(linesSaying(kGiven) + linesSaying(kRefused), 0);
  EXPECT_TRUE(window.events("device").empty());
  // Asking again is possible once the waiter has ended.
  calendarApp().SetCalendar(true);
  EXPECT_EQ(platform->calendarRequests(), 2);
}

TEST_F(CalendarSyncTest, ASettingThatCantBeSavedIsReportedAndTheRestRuns) {
  // The configuration folder can't be made: its parent is a file.
  { std::ofstream(dir / "file") << "x"; }
  options.configDir = dir / "file" / "Lumetra";
  platform->setCalendarAccess(Access::denied);
  start();
  const DeviceState state = calendarApp().SetCalendar(true);
  EXPECT_TRUE(state.calendar);  // the change holds in memory
  const auto texts = consoleTexts();
  bool reported = false;
  for (const auto& t : texts) reported |= t.starts_with("Couldn't save the calendar setting: ");
  EXPECT_TRUE(reported);
  EXPECT_EQ(linesSaying(kOff), 1);
}

}  // namespace
