// The GNOME Shell source against a real GNOME Shell (the host's 43, a trixie root's 48 and a
// sid root's 51), headless, started by each test with
// the project's extension and a small test-only driver extension (desktops/gnome-driver)
// that moves the focus, since the Shell's own Eval is off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/tasks.h"
#include "desktops/gnome_session.h"
#include "native/linux/front_sources.h"
#include "native/linux/gnome_extension.h"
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

class GnomeSourceTest : public ::testing::TestWithParam<DesktopPlace> {
 protected:
  void SetUp() override {
    if (const std::string why = GetParam().missing(); !why.empty()) GTEST_SKIP() << why;
    if (!Gnome::available(GetParam())) GTEST_SKIP() << "GNOME Shell isn't installed";
    gnome_ = std::make_unique<Gnome>(GetParam());
    // The source, the installer and the desktop entries read these, as in a GNOME session.
    saved_ = currentEnv();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", gnome_->busAddress().c_str(), 1);
    ::setenv("XDG_DATA_HOME", gnome_->dataHome().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", gnome_->configHome().c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    writeFile(gnome_->dataHome() / "applications" / "lumetra-test-alpha.desktop",
              "[Desktop Entry]\nType=Application\nName=Alpha Notes\nExec=true\n");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : log_.lines()) std::cerr << "log: " << l;
    }
    source_.reset();
    gnome_.reset();
    for (const char* k : {"DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "GSETTINGS_BACKEND"}) {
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

  std::unique_ptr<Gnome> gnome_;
  LogLines log_{LogLevel::info};
  std::unique_ptr<native::FrontSource> source_;
  Env saved_;
};

TEST_P(GnomeSourceTest, FollowsTheFocusAcrossWaylandAndX11WindowsInOrder) {
  ASSERT_TRUE(gnome_->prepare({}));
  ASSERT_TRUE(gnome_->start());
  source_ = native::gnomeSource(log_.logger());
  ASSERT_NE(source_, nullptr);
  EXPECT_EQ(source_->name(), "GNOME Shell");
  ASSERT_TRUE(eventually([&] { return source_->trusted(); }));

  auto alpha = gnome_->window("lumetra-test-alpha", "Alpha draft", false);
  ASSERT_TRUE(eventually([&] { return frontIs("Alpha draft"); }));
  auto beta = gnome_->window("lumetra-test-beta", "Beta sheet", true);
  ASSERT_TRUE(eventually([&] { return gnome_->activate("Beta sheet") && frontIs("Beta sheet"); }));

  // Named by the desktop's own application id and its desktop entry, else by the class.
  const native::FrontWindow a1{"lumetra-test-alpha", "Alpha Notes", "Alpha draft", alpha->pid()};
  const native::FrontWindow a2{"lumetra-test-alpha", "Alpha Notes", "Alpha final", alpha->pid()};
  const native::FrontWindow b{"Lumetra-test-beta", "Lumetra-test-beta", "Beta sheet", beta->pid()};
  EXPECT_EQ(front(), b);
  ASSERT_TRUE(gnome_->activate("Alpha draft"));
  ASSERT_TRUE(eventually([&] { return front() == a1; })) << (front() ? front()->appId + " " + front()->title : "none");
  alpha->send("Alpha final");
  // Xwayland may hand the focus back to the X11 window a moment after alpha took it (its
  // own focus request, made when it was shown, arrives late); alpha's title then changes
  // out of focus, and alpha is activated again to be seen with it.
  ASSERT_TRUE(eventually([&] {
    if (auto f = front(); f && *f == b) gnome_->activate("Alpha final");
    return front() == a2;
  }));
  ASSERT_TRUE(gnome_->activate("Beta sheet"));
  ASSERT_TRUE(eventually([&] { return front() == b; }));
}

// Through the observer's watch as well: the settled focus records come out in order as the
// service gets them, a sensitive title cleared, across a window closing and the desktop
// going away and coming back.
TEST_P(GnomeSourceTest, SurvivesAWindowClosingAndTheShellGoingAwayAndComingBack) {
  ASSERT_TRUE(gnome_->prepare({}));
  ASSERT_TRUE(gnome_->start());
  auto source = std::shared_ptr<native::FrontSource>(native::gnomeSource(log_.logger()));
  const auto frontIs = [&](const std::string& title) {
    auto f = source->front({});
    return f && *f && (*f)->title == title;
  };
  const auto fronts = [&](const std::string& title) {
    return eventually([&] { return gnome_->activate(title) && frontIs(title); });
  };
  const std::string secret = "Private Browsing \xE2\x80\x94 Beta";
  auto alpha = gnome_->window("lumetra-test-alpha", "Alpha draft", false);
  auto beta = gnome_->window("lumetra-test-beta", secret, false);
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
  ASSERT_TRUE(gnome_->activate(secret));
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
  gnome_->stop();
  ASSERT_TRUE(eventually([&] { return !source->trusted(); }));
  EXPECT_FALSE(source->front({}).has_value());
  EXPECT_TRUE(eventually([&] { return log_.has("GNOME Shell went away"); }));  // said after the loss
  alpha.reset();

  ASSERT_TRUE(gnome_->start());
  ASSERT_TRUE(eventually([&] { return source->trusted(); }));
  auto gamma = gnome_->window("lumetra-test-gamma", "Gamma log", false);
  ASSERT_TRUE(fronts("Gamma log"));
  const Focus c = next();
  EXPECT_EQ(c.bundleId, "lumetra-test-gamma");
  EXPECT_EQ(c.title, "Gamma log");
  EXPECT_GT(c.at, a2.at);

  stop.request_stop();
  tasks.joinAll();
  EXPECT_TRUE(q->closed());
}

// The extension speaks to the Lumetra shell alone (here this test's process owns its name):
// another program of the session can neither ask it nor overhear it, and while nobody owns
// the name it answers nobody. The source still hears every change.
TEST_P(GnomeSourceTest, OnlyTheShellHearsOfWindows) {
  ASSERT_TRUE(gnome_->prepare({}));
  ASSERT_TRUE(gnome_->start());
  source_ = native::gnomeSource(log_.logger());
  auto alpha = gnome_->window("lumetra-test-alpha", "Alpha draft", false);
  ASSERT_TRUE(eventually([&] { return gnome_->activate("Alpha draft") && frontIs("Alpha draft"); }));

  // Another program's call, as `gdbus call` makes it: its output and whether it succeeded.
  int calls = 0;
  const auto otherProgramsGet = [&] {
    const std::string log = "get-" + std::to_string(++calls) + ".log";
    auto get = gnome_->program({"gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                                "/com/lumetra/FrontWindow", "--method", "com.lumetra.FrontWindow.Get"},
                               log);
    EXPECT_TRUE(eventually([&] { return !get->running(); }));
    return gnome_->output(log);
  };
  const auto ownGet = [&] {
    GVariant* r = gnome_->caller().call("org.gnome.Shell", "/com/lumetra/FrontWindow", "com.lumetra.FrontWindow",
                                        "Get", nullptr);
    if (r != nullptr) g_variant_unref(r);
    return r != nullptr;
  };

  struct Row {
    const char* what;
    std::function<void()> check;
  };
  const std::vector<Row> rows = {
      {"another program's Get is refused",
       [&] {
         const std::string out = otherProgramsGet();
         EXPECT_NE(out.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << out;
         EXPECT_EQ(out.find("Alpha"), std::string::npos) << out;
       }},
      {"another program that subscribes to the Shell's signals hears no title; the source hears every change",
       [&] {
         auto monitor = gnome_->program({"stdbuf", "-oL", "gdbus", "monitor", "--session", "--dest", "org.gnome.Shell"},
                                        "monitor.log");
         ASSERT_TRUE(eventually([&] { return gnome_->output("monitor.log").find("is owned by") != std::string::npos; }));
         for (const char* title : {"Alpha secret plan", "Alpha final"}) {
           alpha->send(title);
           ASSERT_TRUE(eventually([&] { return frontIs(title); })) << title;
         }
         ASSERT_TRUE(gnome_->mark("all told"));
         ASSERT_TRUE(eventually([&] { return gnome_->output("monitor.log").find("all told") != std::string::npos; }));
         const std::string heard = gnome_->output("monitor.log");
         EXPECT_EQ(heard.find("Alpha"), std::string::npos) << heard;
         EXPECT_EQ(heard.find("com.lumetra.FrontWindow"), std::string::npos) << heard;
       }},
      {"while nobody owns the shell's name, even this process is refused",
       [&] {
         ASSERT_TRUE(ownGet()) << "answered while this process owns it";
         ASSERT_TRUE(gnome_->caller().release(kShellBusName));
         EXPECT_FALSE(ownGet());
         // A source that starts now is refused, and says why.
         LogLines log{LogLevel::info};
         auto late = native::gnomeSource(log.logger());
         ASSERT_TRUE(eventually([&] { return log.has("answers only the program that holds the bus name com.lumetra.Shell"); }));
         EXPECT_FALSE(late->trusted());
         EXPECT_FALSE(late->front({}).has_value());
         late.reset();
         ASSERT_TRUE(gnome_->caller().own(kShellBusName));
         EXPECT_TRUE(ownGet());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.check();
  }
}

TEST_P(GnomeSourceTest, TurnedOffUntilInstalledThenOnNowWhenTheShellKnowsIt) {
  ASSERT_TRUE(gnome_->prepare({.installed = true, .enabled = false}));
  ASSERT_TRUE(gnome_->start());
  source_ = native::gnomeSource(log_.logger());
  ASSERT_TRUE(eventually([&] { return log_.has("without the Lumetra extension"); }));
  EXPECT_FALSE(source_->trusted());
  EXPECT_FALSE(source_->front({}).has_value());

  auto state = native::installGnomeExtension();
  ASSERT_TRUE(state.has_value()) << state.error().text;
  EXPECT_EQ(*state, native::ExtensionState::on);
  ASSERT_TRUE(eventually([&] { return source_->trusted(); }));
}

// Where the Shell keeps the extension from answering, the log and the console say why, each
// case in words of its own, and titles stay off.
TEST_P(GnomeSourceTest, SaysWhyTheShellKeepsTheExtensionFromAnswering) {
  struct Row {
    const char* what;
    ShellSetup setup;
    const char* log;
    const char* advice;
  };
  const std::vector<Row> rows = {
      {"out of date: its metadata doesn't list this Shell", {.versions = "\"42\""},
       "keeps the Lumetra extension off as out of date", "keeps Lumetra's extension off as out of date"},
      {"an error: it fails to load",
       {.extensionJs = "throw new Error('broken on purpose');\n"},
       "couldn't load the Lumetra extension", "couldn't load Lumetra's extension"},
      {"installed but turned off", {.enabled = false},
       "it is turned off in GNOME's Extensions app", "is turned off in GNOME's Extensions app"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    gnome_ = std::make_unique<Gnome>(GetParam());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", gnome_->busAddress().c_str(), 1);
    ASSERT_TRUE(gnome_->prepare(row.setup));
    ASSERT_TRUE(gnome_->start());
    LogLines log{LogLevel::info};
    auto source = native::gnomeSource(log.logger());
    ASSERT_TRUE(eventually([&] { return log.has(row.log); })) << row.log;
    EXPECT_NE(source->advice().find(row.advice), std::string::npos) << source->advice();
    EXPECT_FALSE(log.has("extension answers"));
    EXPECT_FALSE(source->trusted());
    EXPECT_FALSE(source->front({}).has_value());
  }
}

TEST_P(GnomeSourceTest, InstalledWhileTheShellRunsTakesEffectAtTheNextLogin) {
  ASSERT_TRUE(gnome_->prepare({.installed = false, .enabled = false}));
  ASSERT_TRUE(gnome_->start());
  source_ = native::gnomeSource(log_.logger());

  auto state = native::installGnomeExtension();
  ASSERT_TRUE(state.has_value()) << state.error().text;
  EXPECT_EQ(*state, native::ExtensionState::nextLogin);
  const fs::path dir = native::gnomeExtensionDir(gnome_->dataHome());
  EXPECT_NE(readFile(dir / "metadata.json").find("\"" + std::to_string(gnome_->major()) + "\""), std::string::npos);
  EXPECT_NE(readFile(gnome_->configHome() / "glib-2.0" / "settings" / "keyfile").find(native::kGnomeExtensionUuid),
            std::string::npos);
  EXPECT_FALSE(source_->trusted());

  // The next login: a new Shell loads it from the start.
  gnome_->stop();
  ASSERT_TRUE(gnome_->start());
  ASSERT_TRUE(eventually([&] { return source_->trusted(); }));
}

INSTANTIATE_TEST_SUITE_P(Desktops, GnomeSourceTest, ::testing::ValuesIn(desktopPlaces()),
                         [](const ::testing::TestParamInfo<DesktopPlace>& p) { return p.param.name; });

}  // namespace
