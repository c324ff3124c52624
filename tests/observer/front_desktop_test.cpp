// The sources told of changes over the session bus, each against its real desktop started
// headless by each test (GNOME Shell: the host's 43, a trixie root's 48 and a sid root's 51,
// with the project's extension and a test-only driver extension, desktops/gnome-driver,
// that moves the focus; KWin: the host's 5.27 and the roots' own, virtual, with one-off
// scripts of the test's own that move it), with GTK3 client windows. What every such
// desktop does alike is here; each one's own cases are in front_gnome_test.cpp and
// front_kwin_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/tasks.h"
#include "desktops/front_desktop.h"
#include "observer/source_probe.h"
#include "observer/watch.h"
#include "support/eventually.h"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;

namespace {

struct StopAtEnd {
  std::stop_source& stop;
  ~StopAtEnd() { stop.request_stop(); }
};

// On GNOME the second window is an X11 one under Xwayland: named by its class, which GTK
// gives with a capital.
TEST_P(FrontDesktop, FollowsTheFocusAcrossWindowsInOrder) {
  ASSERT_TRUE(startDesktop());
  source_ = newSource(log_.logger());
  ASSERT_NE(source_, nullptr);
  EXPECT_EQ(source_->name(), desktopName());
  ASSERT_TRUE(eventually([&] { return source_->trusted(); }));

  const bool betaOnX11 = isGnome();
  auto alpha = window("lumetra-test-alpha", "Alpha draft");
  // A new window takes the focus by itself on GNOME.
  if (isGnome()) {
    ASSERT_TRUE(eventually([&] { return frontIs("Alpha draft"); }));
  }
  auto beta = window("lumetra-test-beta", "Beta sheet", betaOnX11);
  ASSERT_TRUE(eventually([&] { return activate("Beta sheet") && frontIs("Beta sheet"); }));

  // Named by the desktop's own application id and its desktop entry, else by the class.
  const std::string betaId = betaOnX11 ? "Lumetra-test-beta" : "lumetra-test-beta";
  const native::FrontWindow a1{"lumetra-test-alpha", "Alpha Notes", "Alpha draft", alpha->pid()};
  const native::FrontWindow a2{"lumetra-test-alpha", "Alpha Notes", "Alpha final", alpha->pid()};
  const native::FrontWindow b{betaId, betaId, "Beta sheet", beta->pid()};
  EXPECT_EQ(front(), b);
  ASSERT_TRUE(activate("Alpha draft"));
  ASSERT_TRUE(eventually([&] { return front() == a1; })) << (front() ? front()->appId + " " + front()->title : "none");
  alpha->send("Alpha final");
  // Xwayland may hand the focus back to the X11 window a moment after alpha took it (its
  // own focus request, made when it was shown, arrives late); alpha's title then changes
  // out of focus, and alpha is activated again to be seen with it.
  ASSERT_TRUE(eventually([&] {
    if (auto f = front(); betaOnX11 && f && *f == b) activate("Alpha final");
    return front() == a2;
  }));
  ASSERT_TRUE(activate("Beta sheet"));
  ASSERT_TRUE(eventually([&] { return front() == b; }));
}

// Through the observer's watch as well: the settled focus records come out in order as the
// service gets them, a sensitive title cleared, across a window closing and the desktop
// going away and coming back.
TEST_P(FrontDesktop, SurvivesAWindowClosingAndTheDesktopGoingAwayAndComingBack) {
  ASSERT_TRUE(startDesktop());
  auto source = std::shared_ptr<native::FrontSource>(newSource(log_.logger()));
  const auto frontIs = [&](const std::string& title) {
    auto f = source->front({});
    return f && *f && (*f)->title == title;
  };
  const auto fronts = [&](const std::string& title) {
    return eventually([&] { return activate(title) && frontIs(title); });
  };
  const std::string secret = "Private Browsing \xE2\x80\x94 Beta";
  auto alpha = window("lumetra-test-alpha", "Alpha draft");
  auto beta = window("lumetra-test-beta", secret);
  ASSERT_TRUE(fronts(secret));  // both are up
  ASSERT_TRUE(fronts("Alpha draft"));

  std::stop_source stop;
  TaskGroup tasks;
  const StopAtEnd stopAtEnd{stop};  // a failed assertion ends the watch too
  auto q = observer::watch(stop.get_token(), 20ms, log_.logger(), std::make_shared<observer::SourceProbe>(source),
                           [&](std::stop_token c, std::function<void(std::stop_token)> fn) { tasks.spawn(c, fn); });
  const auto next = [&] { return q->takeUntil({}, Clock::now() + 20s).value_or(Focus{}); };
  const Focus a = next();
  EXPECT_EQ(a.app, "Alpha Notes");
  EXPECT_EQ(a.bundleId, "lumetra-test-alpha");
  EXPECT_EQ(a.title, "Alpha draft");
  ASSERT_TRUE(activate(secret));
  const Focus b = next();
  EXPECT_EQ(b.app, "lumetra-test-beta");
  EXPECT_EQ(b.bundleId, "lumetra-test-beta");
  EXPECT_EQ(b.title, "") << "a sensitive title is cleared";
  EXPECT_GT(b.at, a.at);

  // The window in front closes; the other one is next.
  beta->closeInput();
  ASSERT_TRUE(eventually([&] { return !frontIs(secret); }));
  EXPECT_TRUE(source->trusted());
  ASSERT_TRUE(fronts("Alpha draft"));
  const Focus a2 = next();
  EXPECT_EQ(a2.bundleId, "lumetra-test-alpha");
  EXPECT_GT(a2.at, b.at);

  // The desktop goes away: the log says so and the watch goes on; it follows the desktop back.
  stopDesktop();
  ASSERT_TRUE(eventually([&] { return !source->trusted(); }));
  EXPECT_FALSE(source->front({}).has_value());
  EXPECT_TRUE(eventually([&] { return log_.has(desktopName() + " went away"); }));  // said after the loss
  alpha.reset();

  ASSERT_TRUE(startDesktop());
  ASSERT_TRUE(eventually([&] { return source->trusted(); }));
  auto gamma = window("lumetra-test-gamma", "Gamma log");
  ASSERT_TRUE(fronts("Gamma log"));
  const Focus c = next();
  EXPECT_EQ(c.bundleId, "lumetra-test-gamma");
  EXPECT_EQ(c.title, "Gamma log");
  EXPECT_GT(c.at, a2.at);

  stop.request_stop();
  tasks.joinAll();
  EXPECT_TRUE(q->closed());
}

INSTANTIATE_TEST_SUITE_P(Desktops, FrontDesktop, ::testing::ValuesIn(desktopCases()), caseName);

}  // namespace
