// The wlroots source against a real compositor: a headless sway started by each test (the
// host's 1.7, a trixie root's 1.10 and a sid root's 1.12), with foot windows on the host
// whose focus the test moves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/tasks.h"
#include "native/linux/desktop_platform.h"
#include "native/linux/front_select.h"
#include "native/linux/front_wlroots.h"
#include "observer/source_probe.h"
#include "observer/watch.h"
#include "support/log_lines.h"
#include "support/eventually.h"
#include "support/sway.h"
#include "support/temp_dir.h"

using namespace lumetra;
using namespace std::chrono_literals;
using lumetra::test::eventually;
using lumetra::test::Sway;
namespace fs = std::filesystem;

namespace {

class Wlroots : public testing::TestWithParam<test::DesktopPlace> {
 protected:
  void SetUp() override {
    if (const std::string why = GetParam().missing(); !why.empty()) GTEST_SKIP() << why;
    if (!Sway::available(GetParam())) GTEST_SKIP() << "needs sway and foot, and root to start sway as another user";
    data_ = tmp_.path();
    fs::create_directories(data_ / "applications");
    std::ofstream(data_ / "applications" / "org.example.Alpha.desktop")
        << "[Desktop Entry]\nType=Application\nName=Alpha Editor\nExec=alpha\n";
    ASSERT_TRUE(sway_.start()) << "sway didn't start";
    setenv("WAYLAND_DISPLAY", sway_.socket().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("WAYLAND_DISPLAY");
  }

  std::shared_ptr<Logger> logger() { return log_.logger(); }
  std::size_t logged(std::string_view needle) { return log_.count(needle); }

  std::shared_ptr<native::WlrootsFront> source() {
    return std::make_shared<native::WlrootsFront>(logger(), native::WlrootsFront::Options{.retry = 20ms, .dataDirs = {data_}});
  }

  // Opens a window and waits until sway maps it.
  void open(const std::string& appId, const std::string& title) {
    sway_.open(appId, title);
    ASSERT_TRUE(eventually([&] { return sway_.has(appId); }, 20s)) << appId << " never appeared";
  }

  // Until the source reports this app in front.
  static bool fronts(native::FrontSource& s, const std::string& appId) {
    return eventually([&] {
      auto w = s.front({});
      return w && *w && (*w)->appId == appId;
    });
  }

  test::TempDir tmp_;
  fs::path data_;
  Sway sway_{"", GetParam()};
  test::LogLines log_;
};

TEST_P(Wlroots, SettledFocusFollowsTheCompositor) {
  auto src = source();
  open("org.example.Alpha", "Alpha \xE2\x80\x94 notes.txt");
  open("beta", "Beta plans");
  open("gamma", "Private Browsing \xE2\x80\x94 Gamma");
  ASSERT_TRUE(eventually([&] { return src->trusted(); }));

  ASSERT_TRUE(sway_.focus("org.example.Alpha"));
  ASSERT_TRUE(fronts(*src, "org.example.Alpha"));
  auto w = src->front({});
  EXPECT_EQ((*w)->appName, "Alpha Editor") << "named through its desktop entry";
  EXPECT_EQ((*w)->title, "Alpha \xE2\x80\x94 notes.txt");
  EXPECT_EQ((*w)->pid, 0);

  TaskGroup tasks;
  std::stop_source stop;
  auto q = observer::watch(stop.get_token(), 20ms, logger(), std::make_shared<observer::SourceProbe>(src),
                           [&](std::stop_token c, std::function<void(std::stop_token)> fn) { tasks.spawn(c, fn); });
  auto first = q->takeUntil({}, Clock::now() + 10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->app, "Alpha Editor");
  EXPECT_EQ(first->bundleId, "org.example.Alpha");
  EXPECT_EQ(first->title, "Alpha \xE2\x80\x94 notes.txt");

  ASSERT_TRUE(sway_.focus("beta"));
  auto second = q->takeUntil({}, Clock::now() + 10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->app, "beta");
  EXPECT_EQ(second->bundleId, "beta");
  EXPECT_EQ(second->title, "Beta plans");
  EXPECT_GT(second->at, first->at);

  ASSERT_TRUE(sway_.focus("gamma"));
  auto third = q->takeUntil({}, Clock::now() + 10s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->app, "gamma");
  EXPECT_EQ(third->title, "") << "a sensitive title is cleared";
  EXPECT_GT(third->at, second->at);

  stop.request_stop();
  tasks.joinAll();
  EXPECT_TRUE(q->closed());
}

TEST_P(Wlroots, SurvivesAWindowClosingAndTheCompositorGoing) {
  auto src = source();
  open("one", "First");
  open("two", "Second");
  ASSERT_TRUE(sway_.focus("two"));
  ASSERT_TRUE(fronts(*src, "two"));

  // The window in front closes: sway gives the focus to the other one.
  sway_.close("two");
  ASSERT_TRUE(fronts(*src, "one"));

  // The compositor goes away: readings fail with a clear error, and the log says so once.
  sway_.stop();
  ASSERT_TRUE(eventually([&] { return !src->trusted(); }));
  ASSERT_TRUE(eventually([&] { return src->front({}).error().text == "observer: no Wayland compositor answers at WAYLAND_DISPLAY"; }));
  EXPECT_EQ(logged("level=WARN msg=\"observer: can't see the front application\" err=\"the Wayland compositor has gone\""), 1u);
  EXPECT_EQ(logged("can't see the front application"), 1u) << "retries aren't logged";

  // It comes back: the source connects again by itself.
  ASSERT_TRUE(sway_.start());
  setenv("WAYLAND_DISPLAY", sway_.socket().c_str(), 1);
  ASSERT_TRUE(eventually([&] { return src->trusted(); }));
  EXPECT_EQ(logged("observer: the Wayland compositor answers again"), 1u);
  open("three", "Third");
  ASSERT_TRUE(sway_.focus("three"));
  ASSERT_TRUE(fronts(*src, "three"));
}

TEST_P(Wlroots, ChosenAtStartAndThePlatformAnswersFromIt) {
  if (!GetParam().onHost()) GTEST_SKIP() << "the source is chosen once a process: on the host's sway only";
  unsetenv("DISPLAY");
  unsetenv("LUMETRA_DESKTOP");
  unsetenv("XDG_SESSION_TYPE");
  setenv("XDG_CURRENT_DESKTOP", "sway", 1);
  const auto platform = native::desktopPlatform();
  auto probe = observer::frontProbe(*platform, logger());
  EXPECT_EQ(native::chosenSource().desktop, native::Desktop::wlroots);
  EXPECT_EQ(logged("msg=\"observer: front window\" desktop=wlroots source=wlroots"), 1u);
  ASSERT_TRUE(eventually([&] { return platform->titlesTrusted(false); }));
  EXPECT_EQ(platform->titlesAdvice(), "");

  open("delta", "Delta");
  ASSERT_TRUE(sway_.focus("delta"));
  ASSERT_TRUE(eventually([&] {
    auto f = probe->front({});
    return f && f->app == "delta" && f->title == "Delta";
  }));

  sway_.stop();
  ASSERT_TRUE(eventually([&] { return !platform->titlesTrusted(false); }));
  EXPECT_NE(platform->titlesAdvice().find("Can't see which application is in front"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Desktops, Wlroots, testing::ValuesIn(test::desktopPlaces()),
                         [](const testing::TestParamInfo<test::DesktopPlace>& p) { return p.param.name; });

}  // namespace
