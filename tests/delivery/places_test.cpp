// Places and the device state, through the scriptable platform.
#include <fstream>

#include "shell/platform_words.h"
#include "delivery_fixture.h"

using namespace lumetra;
using namespace lumetra::test;

namespace {

class PlacesTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    options.timing.answerLooks = 5;
  }
  std::size_t devicePushes() const { return window.events("device").size(); }
};

const std::string kAsking(kWords.placesAsking);
const std::string kDenied(kWords.placesOff);

TEST_F(PlacesTest, NeverAskedAsksAndPushesOnceTheUserAnswers) {
  platform->setLocationAccess(Access::off);
  platform->setWifi("Home");
  start();
  const DeviceState s = app().SetPlaces(true);
  EXPECT_TRUE(s.places);
  EXPECT_EQ(s.placesAccess, "off");
  EXPECT_EQ(s.network, "");
  EXPECT_EQ(platform->locationRequests(), 1);
  EXPECT_EQ(consoleTexts().back(), kAsking);
  EXPECT_TRUE(device().get().places);

  platform->setLocationAccess(Access::granted);  // allowed while in use
  ASSERT_TRUE(eventually([&] { return devicePushes() == 1; }));
  app().joinTasks();
  EXPECT_EQ(devicePushes(), 1u);
  EXPECT_EQ(consoleTexts().back(), kAsking);  // the wait writes nothing
  const DeviceState after = app().GetDevice();
  EXPECT_EQ(after.placesAccess, "granted");
  EXPECT_EQ(after.network, "Home");
}

TEST_F(PlacesTest, TwoSwitchesWhileAskingMakeOneRequestOneLineOneWait) {
  options.timing.answerLooks = 1000;
  platform->setLocationAccess(Access::off);
  start();
  app().SetPlaces(true);
  app().SetPlaces(true);
  EXPECT_EQ(platform->locationRequests(), 1);
  EXPECT_EQ(countLines(kAsking), 1);
  platform->setLocationAccess(Access::granted);
  ASSERT_TRUE(eventually([&] { return devicePushes() >= 1; }));
  app().joinTasks();
  EXPECT_EQ(devicePushes(), 1u);  // one wait, one push
  // The question is over: a new one may be asked.
  platform->setLocationAccess(Access::off);
  app().SetPlaces(true);
  EXPECT_EQ(platform->locationRequests(), 2);
}

TEST_F(PlacesTest, ADenialIsPushedToo) {
  start();
  app().SetPlaces(true);
  platform->setLocationAccess(Access::denied);
  ASSERT_TRUE(eventually([&] { return devicePushes() == 1; }));
  app().joinTasks();
  EXPECT_EQ(app().GetDevice().placesAccess, "denied");
}

TEST_F(PlacesTest, AnUnansweredPromptIsLookedAtAFixedNumberOfTimes) {
  start();
  app().SetPlaces(true);
  app().joinTasks();
  // SetPlaces' reading, its device state's, then the wait's five.
  EXPECT_EQ(platform->locationAccessCalls(), 2 + 5);
  EXPECT_EQ(devicePushes(), 0u);
}

TEST_F(PlacesTest, DeniedWarnsAndDoesntAsk) {
  platform->setLocationAccess(Access::denied);
  start();
  const DeviceState s = app().SetPlaces(true);
  EXPECT_EQ(s.placesAccess, "denied");
  EXPECT_EQ(s.network, "");
  EXPECT_EQ(platform->locationRequests(), 0);
  EXPECT_EQ(consoleTexts().back(), kDenied);
  app().joinTasks();
  EXPECT_EQ(devicePushes(), 0u);
}

TEST_F(PlacesTest, GrantedNamesTheNetwork) {
  platform->setLocationAccess(Access::granted);
  platform->setWifi("Harbour Café");
  const DeviceState s = app().SetPlaces(true);
  EXPECT_EQ(s.placesAccess, "granted");
  EXPECT_EQ(s.network, "Harbour Café");
  EXPECT_EQ(consoleTexts(), (std::vector<std::string>{"Places: on Harbour Café. Name it in Settings → Places."}));
  EXPECT_EQ(platform->locationRequests(), 0);
}

TEST_F(PlacesTest, GrantedWithoutANetworkSaysNothing) {
  platform->setLocationAccess(Access::granted);
  const DeviceState s = app().SetPlaces(true);
  EXPECT_EQ(s.network, "");
  EXPECT_TRUE(consoleTexts().empty());
}

TEST_F(PlacesTest, TurningOffSaysNothingAndProbesNothing) {
  platform->setLocationAccess(Access::granted);
  platform->setWifi("Home");
  app().SetPlaces(true);
  const int calls = platform->locationAccessCalls();
  const auto lines = consoleTexts().size();
  const DeviceState s = app().SetPlaces(false);
  EXPECT_FALSE(s.places);
  EXPECT_EQ(s.placesAccess, "");
  EXPECT_EQ(s.network, "");
  EXPECT_EQ(consoleTexts().size(), lines);
  EXPECT_EQ(platform->locationAccessCalls(), calls);
  EXPECT_FALSE(device().get().places);
  EXPECT_EQ(app().places().network(), "");
}

TEST_F(PlacesTest, ASaveFailureWarnsAndTheSettingHolds) {
  // A file where the configuration folder should be: nothing can be written.
  std::ofstream(dir / "blocker") << "x";
  options.configDir = dir / "blocker" / "Lumetra";
  platform->setLocationAccess(Access::granted);
  const DeviceState s = app().SetPlaces(true);
  EXPECT_TRUE(s.places);
  const auto lines = consoleTexts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("Couldn't save the places setting: ", 0), 0u) << lines[0];
}

TEST_F(PlacesTest, TheNetworkForAMoment) {
  struct Case {
    bool places;
    Access location;
    std::optional<std::string> wifi;
    std::string network;
  } cases[] = {
      {false, Access::granted, "Home", ""},      {true, Access::off, "Home", ""},
      {true, Access::denied, "Home", ""},        {true, Access::granted, "Home", "Home"},
      {true, Access::granted, std::nullopt, ""}, {true, Access::granted, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.places << " " << accessText(c.location) << " "
                                      << c.wifi.value_or("(none)"));
    ASSERT_TRUE(device().update([&](Device& d) { d.places = c.places; }));
    platform->setLocationAccess(c.location);
    platform->setWifi(c.wifi);
    EXPECT_EQ(app().places().network(), c.network);
  }
}

using DeviceStateTest = DeliveryTest;

TEST_F(DeviceStateTest, PlacesOffAsksNoLocation) {
  platform->setLocationAccess(Access::granted);
  platform->setWifi("Home");
  const DeviceState s = app().GetDevice();
  EXPECT_EQ(platform->locationAccessCalls(), 0);
  EXPECT_EQ(s.placesAccess, "");
  EXPECT_EQ(s.network, "");
  const Json j = s.toJson();
  EXPECT_EQ(j["placesAccess"], "");
  EXPECT_EQ(j["network"], "");
}

TEST_F(DeviceStateTest, PlacesOnNeverAskedHasNoNetwork) {
  ASSERT_TRUE(device().update([](Device& d) { d.places = true; }));
  platform->setLocationAccess(Access::off);
  platform->setWifi("Home");
  const DeviceState s = app().GetDevice();
  EXPECT_EQ(s.placesAccess, "off");
  EXPECT_EQ(s.network, "");
}

TEST_F(DeviceStateTest, TheAccessTextsThroughThePlatform) {
  platform->setCalendarAccess(Access::denied);
  EXPECT_EQ(app().GetDevice().calendarAccess, "denied");
  platform->setCalendarAccess(Access::granted);
  EXPECT_EQ(app().GetDevice().calendarAccess, "granted");
  ASSERT_TRUE(device().update([](Device& d) { d.places = true; }));
  platform->setLocationAccess(Access::granted);
  platform->setWifi("Home");
  const DeviceState s = app().GetDevice();
  EXPECT_EQ(s.placesAccess, "granted");
  EXPECT_EQ(s.network, "Home");
}

TEST_F(DeviceStateTest, TheFrameOnlyOnceRecordedAndLiveWhenNotRemembered) {
  const Json before = app().GetDevice().toJson();
  EXPECT_FALSE(before.contains("frame"));
  std::vector<std::string> keys;
  for (auto it = before.begin(); it != before.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"device", "rememberWindow", "titles", "calendar", "calendarAccess",
                                            "mail", "mailNote", "places", "placesAccess", "network"}));

  ASSERT_TRUE(device().update([](Device& d) { d.rememberWindow = false; }));
  window.recordFrame(10, 20.5, 1200, 800);
  const Json after = app().GetDevice().toJson();
  ASSERT_TRUE(after.contains("frame"));
  EXPECT_EQ(dumpJson(after["frame"]), R"({"x":10,"y":20.5,"w":1200,"h":800})");
  EXPECT_EQ(after["rememberWindow"], false);
}

}  // namespace
