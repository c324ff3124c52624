// Places and the device state, through the scriptable bridge.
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
  fake::setLocationStatus(0);
  fake::setWifi("Home");
  start();
  const DeviceState s = app().SetPlaces(true);
  EXPECT_TRUE(s.places);
  EXPECT_EQ(s.placesAccess, "off");
  EXPECT_EQ(s.network, "");
  EXPECT_EQ(fake::locationRequests(), 1);
  EXPECT_EQ(consoleTexts().back(), kAsking);
  EXPECT_TRUE(device().get().places);

  fake::setLocationStatus(4);  // allowed while in use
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
  fake::setLocationStatus(0);
  start();
  app().SetPlaces(true);
  app().SetPlaces(true);
  EXPECT_EQ(fake::locationRequests(), 1);
  EXPECT_EQ(countLines(kAsking), 1);
  fake::setLocationStatus(3);
  ASSERT_TRUE(eventually([&] { return devicePushes() >= 1; }));
  app().joinTasks();
  EXPECT_EQ(devicePushes(), 1u);  // one wait, one push
  // The question is over: a new one may be asked.
  fake::setLocationStatus(0);
  app().SetPlaces(true);
  EXPECT_EQ(fake::locationRequests(), 2);
}

TEST_F(PlacesTest, ADenialIsPushedToo) {
  start();
  app().SetPlaces(true);
  fake::setLocationStatus(2);
  ASSERT_TRUE(eventually([&] { return devicePushes() == 1; }));
  app().joinTasks();
  EXPECT_EQ(app().GetDevice().placesAccess, "denied");
}

TEST_F(PlacesTest, AnUnansweredPromptIsLookedAtAFixedNumberOfTimes) {
  start();
  app().SetPlaces(true);
  app().joinTasks();
  // SetPlaces' reading, its device state's, then the wait's five.
  EXPECT_EQ(fake::locationStatusCalls(), 2 + 5);
  EXPECT_EQ(devicePushes(), 0u);
}

TEST_F(PlacesTest, DeniedWarnsAndDoesntAsk) {
  fake::setLocationStatus(2);
  start();
  const DeviceState s = app().SetPlaces(true);
  EXPECT_EQ(s.placesAccess, "denied");
  EXPECT_EQ(s.network, "");
  EXPECT_EQ(fake::locationRequests(), 0);
  EXPECT_EQ(consoleTexts().back(), kDenied);
  app().joinTasks();
  EXPECT_EQ(devicePushes(), 0u);
}

TEST_F(PlacesTest, GrantedNamesTheNetwork) {
  fake::setLocationStatus(3);
  fake::setWifi("Harbour Café");
  const DeviceState s = app().SetPlaces(true);
  EXPECT_EQ(s.placesAccess, "granted");
  EXPECT_EQ(s.network, "Harbour Café");
  EXPECT_EQ(consoleTexts(), (std::vector<std::string>{"Places: on Harbour Café. Name it in Settings → Places."}));
  EXPECT_EQ(fake::locationRequests(), 0);
}

TEST_F(PlacesTest, GrantedWithoutANetworkSaysNothing) {
  fake::setLocationStatus(3);
  const DeviceState s = app().SetPlaces(true);
  EXPECT_EQ(s.network, "");
  EXPECT_TRUE(consoleTexts().empty());
}

TEST_F(PlacesTest, TurningOffSaysNothingAndProbesNothing) {
  fake::setLocationStatus(3);
  fake::setWifi("Home");
  app().SetPlaces(true);
  const int calls = fake::locationStatusCalls();
  const auto lines = consoleTexts().size();
  const DeviceState s = app().SetPlaces(false);
  EXPECT_FALSE(s.places);
  EXPECT_EQ(s.placesAccess, "");
  EXPECT_EQ(s.network, "");
  EXPECT_EQ(consoleTexts().size(), lines);
  EXPECT_EQ(fake::locationStatusCalls(), calls);
  EXPECT_FALSE(device().get().places);
  EXPECT_EQ(app().places().network(), "");
}

TEST_F(PlacesTest, ASaveFailureWarnsAndTheSettingHolds) {
  // A file where the configuration folder should be: nothing can be written.
  std::ofstream(dir / "blocker") << "x";
  options.configDir = dir / "blocker" / "Lumetra";
  fake::setLocationStatus(3);
  const DeviceState s = app().SetPlaces(true);
  EXPECT_TRUE(s.places);
  const auto lines = consoleTexts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("Couldn't save the places setting: ", 0), 0u) << lines[0];
}

TEST_F(PlacesTest, TheNetworkForAMoment) {
  struct Case {
    bool places;
    int location;
    std::optional<std::string> wifi;
    std::string network;
  } cases[] = {
      {false, 3, "Home", ""}, {true, 0, "Home", ""}, {true, 2, "Home", ""},
      {true, 3, "Home", "Home"}, {true, 4, "Home", "Home"}, {true, 3, std::nullopt, ""}, {true, 3, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.places << " " << c.location << " " << c.wifi.value_or("(none)"));
    ASSERT_TRUE(device().update([&](Device& d) { d.places = c.places; }));
    fake::setLocationStatus(c.location);
    fake::setWifi(c.wifi);
    EXPECT_EQ(app().places().network(), c.network);
  }
}

using DeviceStateTest = DeliveryTest;

TEST_F(DeviceStateTest, PlacesOffAsksNoLocation) {
  fake::setLocationStatus(3);
  fake::setWifi("Home");
  const DeviceState s = app().GetDevice();
  EXPECT_EQ(fake::locationStatusCalls(), 0);
  EXPECT_EQ(s.placesAccess, "");
  EXPECT_EQ(s.network, "");
  const Json j = s.toJson();
  EXPECT_EQ(j["placesAccess"], "");
  EXPECT_EQ(j["network"], "");
}

TEST_F(DeviceStateTest, PlacesOnNeverAskedHasNoNetwork) {
  ASSERT_TRUE(device().update([](Device& d) { d.places = true; }));
  fake::setLocationStatus(0);
  fake::setWifi("Home");
  const DeviceState s = app().GetDevice();
  EXPECT_EQ(s.placesAccess, "off");
  EXPECT_EQ(s.network, "");
}

TEST(AccessTexts, MapTheSystemsNumbers) {
  const std::pair<int32_t, const char*> calendar[] = {{0, "off"},    {1, "denied"}, {2, "denied"}, {3, "granted"},
                                                      {4, "denied"}, {5, "denied"}, {-1, "denied"}};
  for (const auto& [n, text] : calendar) EXPECT_EQ(calendarAccessText(n), text) << n;
  const std::pair<int32_t, const char*> location[] = {{0, "off"},     {1, "denied"}, {2, "denied"}, {3, "granted"},
                                                      {4, "granted"}, {5, "denied"}, {-1, "denied"}};
  for (const auto& [n, text] : location) EXPECT_EQ(locationAccessText(n), text) << n;
}

TEST_F(DeviceStateTest, TheAccessTextsThroughTheBridge) {
  fake::setCalendarStatus(4);  // write-only
  EXPECT_EQ(app().GetDevice().calendarAccess, "denied");
  fake::setCalendarStatus(3);
  EXPECT_EQ(app().GetDevice().calendarAccess, "granted");
  ASSERT_TRUE(device().update([](Device& d) { d.places = true; }));
  fake::setLocationStatus(4);
  fake::setWifi("Home");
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
  fake::recordFrame(10, 20.5, 1200, 800);
  const Json after = app().GetDevice().toJson();
  ASSERT_TRUE(after.contains("frame"));
  EXPECT_EQ(dumpJson(after["frame"]), R"({"x":10,"y":20.5,"w":1200,"h":800})");
  EXPECT_EQ(after["rememberWindow"], false);
}

}  // namespace
