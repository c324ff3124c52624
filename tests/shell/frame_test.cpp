// Window frame memory through the recording window's frame cache.
#include <cmath>
#include <limits>
#include <thread>

#include "app_fixture.h"
#include "support/eventually.h"

using namespace lumetra;
using namespace std::chrono_literals;
using lumetra::test::eventually;

namespace {

using FrameMemoryTest = lumetra::test::AppTest;

}  // namespace

TEST_F(FrameMemoryTest, TurningRememberingOnStoresTheKnownFrameOffRemovesIt) {
  DeviceState s = app().SetRememberWindow(true);
  EXPECT_FALSE(device().get().frame);  // no frame known yet
  EXPECT_FALSE(s.frame);
  window.recordFrame(10, 20, 900, 700.5);
  s = app().SetRememberWindow(true);
  ASSERT_TRUE(device().get().frame);
  EXPECT_EQ(*device().get().frame, (Frame{10, 20, 900, 700.5}));
  ASSERT_TRUE(s.frame);
  EXPECT_EQ(dumpJson(s.toJson()["frame"]), R"({"x":10,"y":20,"w":900,"h":700.5})");
  s = app().SetRememberWindow(false);
  EXPECT_FALSE(device().get().frame);
  EXPECT_FALSE(s.rememberWindow);
  EXPECT_TRUE(s.frame);  // the live frame is still shown
}

TEST_F(FrameMemoryTest, SavingTaskWritesOnlyNewFramesAndOnlyWhileRemembering) {
  options.timing.frameSave = 10ms;
  start();
  app().go(ctx(), [this](std::stop_token c) { app().frame().remember(c); });
  EXPECT_TRUE(eventually([this] { return window.frameWatches() > 0; }));
  window.recordFrame(1, 2, 800, 600);
  ASSERT_TRUE(eventually([&] { return device().get().frame == Frame{1, 2, 800, 600}; }));

  ASSERT_TRUE(device().update([](Device& d) { d.rememberWindow = false; }));
  window.recordFrame(5, 5, 800, 600);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(device().get().frame, (Frame{1, 2, 800, 600}));  // moves aren't saved while off
}

// Standing still, the window has nothing to save: the saver sleeps on the frame cache
// instead of reading the same frame at every tick, and a move wakes it and is saved.
TEST_F(FrameMemoryTest, StandingStillTheSaverSleepsUntilTheWindowMoves) {
  options.timing.frameSave = 10ms;
  start();
  app().go(ctx(), [this](std::stop_token c) { app().frame().remember(c); });
  window.recordFrame(1, 2, 800, 600);
  ASSERT_TRUE(eventually([&] { return device().get().frame == Frame{1, 2, 800, 600}; }));
  ASSERT_TRUE(eventually([&] { return window.frameWaiters() == 1; })) << "reads the standing frame tick after tick";
  window.recordFrame(3, 4, 820, 610);
  ASSERT_TRUE(eventually([&] { return device().get().frame == Frame{3, 4, 820, 610}; }));
  EXPECT_TRUE(eventually([&] { return window.frameWaiters() == 1; })) << "asleep again once the move is saved";
}

// Wayland tells a window its size and not its place: the stored place stays as it is.
TEST_F(FrameMemoryTest, SizeOnlyFramesKeepTheStoredPlace) {
  options.timing.frameSave = 10ms;
  const double unknown = std::nan("");
  window.recordFrame(unknown, unknown, 900, 700);
  DeviceState s = app().SetRememberWindow(true);
  EXPECT_EQ(device().get().frame, (Frame{0, 0, 900, 700})) << "nothing stored yet: no place to keep";
  EXPECT_EQ(dumpJson(s.toJson()["frame"]), R"({"x":0,"y":0,"w":900,"h":700})");

  ASSERT_TRUE(device().update([](Device& d) { d.frame = Frame{300, 120, 800, 600}; }));
  start();
  app().go(ctx(), [this](std::stop_token c) { app().frame().remember(c); });
  window.recordFrame(unknown, unknown, 1000, 650);
  ASSERT_TRUE(eventually([&] { return device().get().frame == Frame{300, 120, 1000, 650}; }))
      << "the size is saved, the place kept";
  EXPECT_EQ(dumpJson(app().GetDevice().toJson()["frame"]), R"({"x":300,"y":120,"w":1000,"h":650})");
}

TEST_F(FrameMemoryTest, ResetAsksForTheDefaultSizeCentred) {
  app().ResetWindow();
  EXPECT_EQ(window.sizes(), (std::vector<std::pair<int, int>>{{1200, 800}}));
  EXPECT_EQ(window.centers(), 1);
}

TEST_F(FrameMemoryTest, PageReadyRestoresTheStoredFrameTwice) {
  options.timing.framePause = 5ms;
  ASSERT_TRUE(device().update([](Device& d) { d.frame = Frame{100, 50, 1000.7, 640.2}; }));
  start();
  app().domReady(ctx());
  const auto sets = window.frameSets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].w, 1000.7);
  EXPECT_EQ(window.shows(), 1);
}

TEST_F(FrameMemoryTest, PageReadyLeavesAFrameNoWindowCanTakeAlone) {
  options.timing.framePause = 5ms;
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    Frame frame;
  } cases[] = {
      {"not a number", Frame{nan, 50, 1000, 640}},
      {"infinite", Frame{100, 50, inf, 640}},
      {"too wide for an int", Frame{100, 50, 1e300, 640}},
      {"too far for an int", Frame{-1e12, 50, 1000, 640}},
      {"no height", Frame{100, 50, 1000, 0.5}},
  };
  start();
  for (const auto& c : cases) {
    ASSERT_TRUE(device().update([&](Device& d) { d.frame = c.frame; }));
    app().domReady(ctx());
    EXPECT_TRUE(window.frameSets().empty()) << c.name;
  }
  EXPECT_EQ(window.shows(), 1);
}
