// The KWin source against a real KWin 5.27, virtual and headless, started by each test on
// a session bus of its own. The test moves the focus with one-off KWin scripts of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/tasks.h"
#include "desktops/kwin_session.h"
#include "native/linux/front_sources.h"
#include "observer/source_probe.h"
#include "observer/watch.h"
#include "support/eventually.h"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct StopAtEnd {
  std::stop_source& stop;
  ~StopAtEnd() { stop.request_stop(); }
};

class KWinSourceTest : public ::testing::TestWithParam<DesktopPlace> {
 protected:
  void SetUp() override {
    if (const std::string why = GetParam().missing(); !why.empty()) GTEST_SKIP() << why;
    if (!KWin::available(GetParam())) GTEST_SKIP() << "KWin isn't installed";
    kwin_ = std::make_unique<KWin>(GetParam());
    saved_ = currentEnv();
    data_ = kwin_->runDir().parent_path() / "data";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", kwin_->busAddress().c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", kwin_->runDir().c_str(), 1);
    writeFile(data_ / "applications" / "lumetra-test-alpha.desktop",
              "[Desktop Entry]\nType=Application\nName=Alpha Notes\nExec=true\n");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : log_.lines()) std::cerr << "log: " << l;
    }
    source_.reset();
    kwin_.reset();
    for (const char* k : {"DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
      if (auto it = saved_.find(k); it != saved_.end()) {
        ::setenv(k, it->second.c_str(), 1);
      } else {
        ::unsetenv(k);
      }
    }
  }

  std::optional<native::FrontWindow> front() {
    auto f = source_->front({});
    return f ? *f : std::nullopt;
  }
  bool frontIs(const std::string& title) {
    auto f = front();
    return f && f->title == title;
  }

  std::unique_ptr<KWin> kwin_;
  fs::path data_;
  LogLines log_{LogLevel::info};
  std::unique_ptr<native::FrontSource> source_;
  Env saved_;
};

TEST_P(KWinSourceTest, FollowsTheFocusBetweenTwoWindowsInOrderAndUnloadsItsScriptAtTheEnd) {
  ASSERT_TRUE(kwin_->start());
  source_ = native::kwinSource(log_.logger());
  ASSERT_NE(source_, nullptr);
  EXPECT_EQ(source_->name(), "KWin");
  ASSERT_TRUE(eventually([&] { return source_->trusted(); }));
  EXPECT_TRUE(kwin_->scriptLoaded("lumetra-front-window"));

  auto alpha = kwin_->window("lumetra-test-alpha", "Alpha draft");
  auto beta = kwin_->window("lumetra-test-beta", "Beta sheet");
  ASSERT_TRUE(eventually([&] { return kwin_->activate("Beta sheet") && frontIs("Beta sheet"); }));

  // Named by the desktop's own application id and its desktop entry, else by the class.
  const native::FrontWindow a1{"lumetra-test-alpha", "Alpha Notes", "Alpha draft", alpha->pid()};
  const native::FrontWindow a2{"lumetra-test-alpha", "Alpha Notes", "Alpha final", alpha->pid()};
  const native::FrontWindow b{"lumetra-test-beta", "lumetra-test-beta", "Beta sheet", beta->pid()};
  EXPECT_EQ(front(), b);
  ASSERT_TRUE(kwin_->activate("Alpha draft"));
  ASSERT_TRUE(eventually([&] { return front() == a1; })) << (front() ? front()->appId + " " + front()->title : "none");
  alpha->send("Alpha final");
  ASSERT_TRUE(eventually([&] { return front() == a2; }));
  ASSERT_TRUE(kwin_->activate("Beta sheet"));
  ASSERT_TRUE(eventually([&] { return front() == b; }));

  source_.reset();
  EXPECT_FALSE(kwin_->scriptLoaded("lumetra-front-window"));
}

TEST_P(KWinSourceTest, RefusesCallsFromAnyoneButKWin) {
  ASSERT_TRUE(kwin_->start());
  source_ = native::kwinSource(log_.logger());
  auto alpha = kwin_->window("lumetra-test-alpha", "Alpha draft");
  ASSERT_TRUE(eventually([&] { return kwin_->activate("Alpha draft") && frontIs("Alpha draft"); }));

  for (GVariant* args : {g_variant_new("(sssss)", "evil", "evil", "", "Forged", "1"),
                         g_variant_new("(ssssss)", "", "evil", "evil", "", "Forged", "1")}) {
    GVariant* r = kwin_->caller().call("com.lumetra.Shell.KWin", "/com/lumetra/Shell/KWin", "com.lumetra.Shell.KWin",
                                       "Activated", args);
    EXPECT_EQ(r, nullptr);
    if (r != nullptr) g_variant_unref(r);
  }
  EXPECT_TRUE(frontIs("Alpha draft"));
}

// Any program of the session may load a script into KWin, and that script's calls come from
// KWin too: only the calls that carry the token of the script the source loaded count. After
// each forged call the window in front changes its title, which the source's own script
// reports after it: once the source has the new title it has seen the forged call.
TEST_P(KWinSourceTest, RefusesAnotherScriptsCallsThroughKWin) {
  ASSERT_TRUE(kwin_->start());
  source_ = native::kwinSource(log_.logger());
  auto alpha = kwin_->window("lumetra-test-alpha", "Alpha draft");
  ASSERT_TRUE(eventually([&] { return kwin_->activate("Alpha draft") && frontIs("Alpha draft"); }));

  const std::string call = "callDBus(\"com.lumetra.Shell.KWin\", \"/com/lumetra/Shell/KWin\", \"com.lumetra.Shell.KWin\", "
                           "\"Activated\", ";
  struct Row {
    const char* what;
    std::string args;
  };
  const std::vector<Row> rows = {
      {"no token", "\"evil\", \"evil\", \"\", \"Forged\", \"1\""},
      {"an empty token", "\"\", \"evil\", \"evil\", \"\", \"Forged\", \"1\""},
      {"a wrong token", "\"00112233445566778899aabbccddeeff\", \"evil\", \"evil\", \"\", \"Forged\", \"1\""},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto before = source_->changes();
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(kwin_->run(call + row.args + ");\n"));
    const std::string title = "Alpha " + std::to_string(++n);
    alpha->send(title);
    ASSERT_TRUE(eventually([&] { return frontIs(title); }));
    EXPECT_EQ(source_->changes(), *before + 1) << "the forged window was taken for the front one";
  }
}

// KWin reports "no window" just before an activation (6.3 before every one, 5.27 between
// some): the source never shows that as the window in front, so each switch is one change
// of what it reads. Once the new window is read, both reports have come.
TEST_P(KWinSourceTest, AnEmptyActivationRightBeforeARealOneIsNoChange) {
  ASSERT_TRUE(kwin_->start());
  source_ = native::kwinSource(log_.logger());
  auto alpha = kwin_->window("lumetra-test-alpha", "Alpha draft");
  auto beta = kwin_->window("lumetra-test-beta", "Beta sheet");
  ASSERT_TRUE(eventually([&] { return kwin_->activate("Beta sheet") && frontIs("Beta sheet"); }));
  ASSERT_TRUE(eventually([&] { return kwin_->activate("Alpha draft") && frontIs("Alpha draft"); }));

  struct Row {
    const char* what;
    std::string script;
    const char* title;
  };
  const std::vector<Row> rows = {
      {"KWin's own switch", KWin::activation("Beta sheet"), "Beta sheet"},
      {"and back", KWin::activation("Alpha draft"), "Alpha draft"},
      {"no window first, then a switch in the same script",
       "if (workspace.windowActivated) workspace.activeWindow = null; else workspace.activeClient = null;\n" +
           KWin::activation("Beta sheet"),
       "Beta sheet"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto before = source_->changes();
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(kwin_->run(row.script));
    ASSERT_TRUE(eventually([&] { return frontIs(row.title); }));
    EXPECT_EQ(source_->changes(), *before + 1) << "\"no window\" was shown on the way";
  }
}

// The name the script calls, held by another program before the source starts: the source
// doesn't wait for it and loads no script, whose calls would reach that program.
TEST_P(KWinSourceTest, LoadsNoScriptWhileAnotherProgramHoldsItsName) {
  ASSERT_TRUE(kwin_->start());
  ASSERT_TRUE(kwin_->caller().own("com.lumetra.Shell.KWin"));
  source_ = native::kwinSource(log_.logger());
  ASSERT_TRUE(eventually([&] { return log_.has("another program holds the bus name"); }));
  EXPECT_TRUE(log_.has("another program holds the bus name com.lumetra.Shell.KWin, which the Lumetra script for KWin "
                       "calls; the script isn't loaded and the front window can't be seen"));
  // A window comes up and is activated meanwhile, time enough for a script to be loaded.
  auto alpha = kwin_->window("lumetra-test-alpha", "Alpha draft");
  ASSERT_TRUE(eventually([&] { return kwin_->activate("Alpha draft"); }));
  EXPECT_FALSE(kwin_->scriptLoaded("lumetra-front-window"));
  EXPECT_FALSE(source_->trusted());
  EXPECT_FALSE(source_->front({}).has_value());
}

// Through the observer's watch as well: the settled focus records come out in order as the
// service gets them, a sensitive title cleared, across a window closing and the desktop
// going away and coming back.
TEST_P(KWinSourceTest, SurvivesAWindowClosingAndKWinGoingAwayAndComingBack) {
  ASSERT_TRUE(kwin_->start());
  auto source = std::shared_ptr<native::FrontSource>(native::kwinSource(log_.logger()));
  const auto frontIs = [&](const std::string& title) {
    auto f = source->front({});
    return f && *f && (*f)->title == title;
  };
  const auto fronts = [&](const std::string& title) {
    return eventually([&] { return kwin_->activate(title) && frontIs(title); });
  };
  const std::string secret = "Private Browsing \xE2\x80\x94 Beta";
  auto alpha = kwin_->window("lumetra-test-alpha", "Alpha draft");
  auto beta = kwin_->window("lumetra-test-beta", secret);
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
  ASSERT_TRUE(kwin_->activate(secret));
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
  kwin_->stop();
  ASSERT_TRUE(eventually([&] { return !source->trusted(); }));
  EXPECT_FALSE(source->front({}).has_value());
  EXPECT_TRUE(eventually([&] { return log_.has("KWin went away"); }));  // said after the loss
  alpha.reset();

  ASSERT_TRUE(kwin_->start());
  ASSERT_TRUE(eventually([&] { return source->trusted(); }));
  auto gamma = kwin_->window("lumetra-test-gamma", "Gamma log");
  ASSERT_TRUE(fronts("Gamma log"));
  const Focus c = next();
  EXPECT_EQ(c.bundleId, "lumetra-test-gamma");
  EXPECT_EQ(c.title, "Gamma log");
  EXPECT_GT(c.at, a2.at);

  stop.request_stop();
  tasks.joinAll();
  EXPECT_TRUE(q->closed());
}

INSTANTIATE_TEST_SUITE_P(Desktops, KWinSourceTest, ::testing::ValuesIn(desktopPlaces()),
                         [](const ::testing::TestParamInfo<DesktopPlace>& p) { return p.param.name; });

}  // namespace
