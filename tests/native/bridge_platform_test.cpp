// The platform over the C bridge: the system's codes read as what they mean, and every text
// the bridge hands over released (a text kept shows as a leak under the address sanitizer).
#include <gtest/gtest.h>

#include "native/bridge_codes.h"
#include "native/fake/fake_bridge.h"
#include "native/platform.h"

using namespace lumetra;
using native::NoWindowText;
using Outcome = native::TitlesSetup::Outcome;

namespace {

class BridgePlatform : public testing::Test {
 protected:
  void SetUp() override { fakebridge::reset(); }
  std::shared_ptr<native::Platform> platform = native::bridgePlatform();
};

TEST(BridgeCodes, AccessStatuses) {
  const std::pair<int32_t, Access> calendar[] = {{0, Access::off},    {1, Access::denied}, {2, Access::denied},
                                                 {3, Access::granted}, {4, Access::denied}, {5, Access::denied},
                                                 {-1, Access::denied}};
  for (const auto& [n, access] : calendar) EXPECT_EQ(native::calendarAccessOf(n), access) << n;
  const std::pair<int32_t, Access> location[] = {{0, Access::off},     {1, Access::denied}, {2, Access::denied},
                                                 {3, Access::granted}, {4, Access::granted}, {5, Access::denied},
                                                 {-1, Access::denied}};
  for (const auto& [n, access] : location) EXPECT_EQ(native::locationAccessOf(n), access) << n;
}

TEST_F(BridgePlatform, AccessesAndRequests) {
  const std::pair<int32_t, Access> calendar[] = {{0, Access::off}, {2, Access::denied}, {3, Access::granted},
                                                 {4, Access::denied}};
  for (const auto& [n, access] : calendar) {
    fakebridge::setCalendarStatus(n);
    EXPECT_EQ(platform->calendarAccess(), access) << n;
  }
  const std::pair<int32_t, Access> location[] = {{0, Access::off}, {2, Access::denied}, {3, Access::granted},
                                                 {4, Access::granted}};
  for (const auto& [n, access] : location) {
    fakebridge::setLocationStatus(n);
    EXPECT_EQ(platform->locationAccess(), access) << n;
  }
  platform->requestCalendarAccess();
  platform->requestLocationAccess();
  platform->requestLocationAccess();
  EXPECT_EQ(fakebridge::calendarRequests(), 1);
  EXPECT_EQ(fakebridge::locationRequests(), 2);
}

TEST_F(BridgePlatform, TrustAsksWithThePromptOnlyWhenTold) {
  EXPECT_TRUE(platform->titlesTrusted(false));
  fakebridge::setTrusted(false);
  EXPECT_FALSE(platform->titlesTrusted(true));
  EXPECT_EQ(fakebridge::trustedCalls(false), 1);
  EXPECT_EQ(fakebridge::trustedCalls(true), 1);
}

TEST_F(BridgePlatform, WindowTextsAndWhyThereAreNone) {
  fakebridge::setWindow("Budget.numbers", "file:///Users/ann/Budget.numbers");
  auto w = platform->windowText(42);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Budget.numbers");
  EXPECT_EQ(w->document, "file:///Users/ann/Budget.numbers");

  fakebridge::setWindow(std::nullopt, std::nullopt);
  w = platform->windowText(42);
  ASSERT_TRUE(w) << "no error: a window without texts";
  EXPECT_EQ(w->title, "");

  const std::pair<int32_t, NoWindowText> errors[] = {{-25211, NoWindowText::notAllowed},
                                                     {-25201, NoWindowText::badProcess},
                                                     {-25212, NoWindowText::noWindow},
                                                     {-25204, NoWindowText::unanswered},
                                                     {-25200, NoWindowText::unanswered}};
  for (const auto& [err, why] : errors) {
    fakebridge::setWindow("leftover", "leftover", err);  // a text beside an error is let go too
    w = platform->windowText(42);
    ASSERT_FALSE(w) << err;
    EXPECT_EQ(w.error(), why) << err;
  }
}

TEST_F(BridgePlatform, SetUpOutcomes) {
  EXPECT_FALSE(platform->titlesNeedSetup());
  const struct {
    int answer;
    std::optional<std::string> problem;
    Outcome outcome;
    std::string text;
  } rows[] = {
      {0, std::nullopt, Outcome::none, ""},
      {1, std::nullopt, Outcome::on, ""},
      {2, std::nullopt, Outcome::nextLogin, ""},
      {-1, "no settings", Outcome::failed, "no settings"},
      {-1, std::nullopt, Outcome::failed, ""},
  };
  for (const auto& r : rows) {
    fakebridge::setSetup(r.answer, r.problem);
    EXPECT_EQ(platform->titlesNeedSetup(), r.answer != 0) << r.answer;
    const native::TitlesSetup s = platform->setUpTitles();
    EXPECT_EQ(s.outcome, r.outcome) << r.answer;
    EXPECT_EQ(s.problem, r.text) << r.answer;
  }
  EXPECT_EQ(fakebridge::setupCalls(), 5);
}

TEST_F(BridgePlatform, CalendarEventsInWholeSeconds) {
  fakebridge::setCalendarEvents(R"([{"id":"a@1"}])", "no calendar found in one place");
  auto read = platform->calendarEvents(1700000000, 1701814400);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->json, R"([{"id":"a@1"}])");
  EXPECT_EQ(read->note, "no calendar found in one place");
  EXPECT_EQ(fakebridge::calendarRanges(), (std::vector<std::pair<double, double>>{{1700000000.0, 1701814400.0}}));

  fakebridge::setCalendarEvents(std::nullopt);
  read = platform->calendarEvents(0, 1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "couldn't read events");
  fakebridge::setCalendarEvents(std::nullopt, "couldn't read the calendar \u201cWork\u201d: no answer within 60s");
  read = platform->calendarEvents(0, 1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "couldn't read the calendar \u201cWork\u201d: no answer within 60s");
}

TEST_F(BridgePlatform, WifiName) {
  EXPECT_EQ(platform->wifiName(), "");
  fakebridge::setWifi("Harbour Caf\xC3\xA9");
  EXPECT_EQ(platform->wifiName(), "Harbour Caf\xC3\xA9");
}

TEST_F(BridgePlatform, NoFrontSourceAndNoAdvice) {
  EXPECT_EQ(platform->frontSource(nullptr), nullptr) << "the observer asks the system's tool";
  EXPECT_EQ(platform->titlesAdvice(), "");
}

}  // namespace
