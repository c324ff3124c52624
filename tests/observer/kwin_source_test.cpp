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

#include "desktops/desktop_session.h"
#include "native/linux/desktop_sources.h"
#include "support/eventually.h"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKWin = "org.kde.KWin";

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<Logger> logger() {
    return std::make_shared<Logger>(
        [this](std::string_view l) {
          std::lock_guard lock(mu);
          lines.emplace_back(l);
        },
        LogLevel::info);
  }
  bool has(std::string_view part) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// A virtual KWin 5.27 on a session bus of the test's own.
class KWin {
 public:
  KWin() : run_(dir_.path() / "run"), session_(dir_.path() / "session.sock", dir_.path() / "session.log") {
    fs::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
    // The installed binary carries file capabilities that this machine refuses at exec; a
    // copy has none. Its name must still end in kwin_wayland: KWin's own Qt platform plugin
    // loads only into a program so named.
    std::error_code ec;
    fs::copy_file("/usr/bin/kwin_wayland", dir_.path() / "kwin_wayland", ec);
  }
  ~KWin() { stop(); }

  static bool available() { return fs::exists("/usr/bin/kwin_wayland") && onPath("dbus-daemon"); }
  std::string busAddress() const { return session_.address(); }
  fs::path runDir() const { return run_; }
  Caller& caller() { return *caller_; }

  bool start() {
    if (!session_.ready()) return false;
    const Env env = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", dir_.path().string()},
        {"XDG_RUNTIME_DIR", run_.string()},
        {"XDG_DATA_HOME", (dir_.path() / "data").string()},
        {"DBUS_SESSION_BUS_ADDRESS", session_.address()},
    };
    kwin_ = std::make_unique<Proc>(
        std::vector<std::string>{(dir_.path() / "kwin_wayland").string(), "--virtual", "--no-lockscreen", "--socket",
                                 "kwin-test", "--width", "1280", "--height", "800"},
        env, dir_.path() / "kwin.log");
    if (!caller_) caller_ = std::make_unique<Caller>(session_.address());
    return eventually([&] { return scriptLoaded("nothing"); }, 30s) || eventually([&] { return answers(); }, 1s);
  }

  // KWin takes seconds over SIGTERM; nothing of it is kept, so it is killed.
  void stop() {
    if (kwin_) kwin_->stop(0ms);
    kwin_.reset();
  }

  bool answers() {
    GVariant* r = caller_->call(kKWin, "/Scripting", "org.kde.kwin.Scripting", "isScriptLoaded",
                                g_variant_new("(s)", "nothing"));
    if (r != nullptr) g_variant_unref(r);
    return r != nullptr;
  }
  bool scriptLoaded(const std::string& name) {
    return caller_->yes(kKWin, "/Scripting", "org.kde.kwin.Scripting", "isScriptLoaded",
                        g_variant_new("(s)", name.c_str())) ||
           (name == "nothing" && answers());
  }

  // Runs a one-off script that gives the focus to the window with this caption.
  bool activate(const std::string& caption) {
    const fs::path file = dir_.path() / ("activate-" + std::to_string(++scripts_) + ".js");
    writeFile(file,
              "var list = workspace.windowList ? workspace.windowList() : workspace.clientList();\n"
              "for (var i = 0; i < list.length; ++i) {\n"
              "  if (list[i].caption !== \"" + caption + "\") continue;\n"
              "  if (workspace.windowActivated) workspace.activeWindow = list[i]; else workspace.activeClient = list[i];\n"
              "}\n");
    const std::string plugin = "lumetra-test-activate-" + std::to_string(scripts_);
    GVariant* id = caller_->call(kKWin, "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                                 g_variant_new("(ss)", file.c_str(), plugin.c_str()));
    if (id == nullptr) return false;
    gint32 n = -1;
    g_variant_get(id, "(i)", &n);
    g_variant_unref(id);
    GVariant* ran = caller_->call(kKWin, ("/" + std::to_string(n)).c_str(), "org.kde.kwin.Script", "run", nullptr);
    if (ran != nullptr) g_variant_unref(ran);
    return ran != nullptr;
  }

  std::unique_ptr<Proc> window(const std::string& appId, const std::string& title) {
    const Env env = {{"PATH", "/usr/bin:/bin"},          {"HOME", dir_.path().string()},
                     {"XDG_RUNTIME_DIR", run_.string()}, {"WAYLAND_DISPLAY", "kwin-test"},
                     {"GDK_BACKEND", "wayland"},         {"NO_AT_BRIDGE", "1"}};
    return std::make_unique<Proc>(std::vector<std::string>{LUMETRA_TEST_WINDOW, appId, title}, env,
                                  dir_.path() / (appId + ".log"), true);
  }

 private:
  TempDir dir_;
  fs::path run_;
  Bus session_;
  std::unique_ptr<Caller> caller_;
  std::unique_ptr<Proc> kwin_;
  int scripts_ = 0;
};

class KWinSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KWin::available()) GTEST_SKIP() << "KWin isn't installed";
    kwin_ = std::make_unique<KWin>();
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
      std::lock_guard lock(log_.mu);
      for (const auto& l : log_.lines) std::cerr << "log: " << l;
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
  Lines log_;
  std::unique_ptr<native::FrontSource> source_;
  Env saved_;
};

TEST_F(KWinSourceTest, FollowsTheFocusBetweenTwoWindowsInOrderAndUnloadsItsScriptAtTheEnd) {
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

TEST_F(KWinSourceTest, RefusesCallsFromAnyoneButKWin) {
  ASSERT_TRUE(kwin_->start());
  source_ = native::kwinSource(log_.logger());
  auto alpha = kwin_->window("lumetra-test-alpha", "Alpha draft");
  ASSERT_TRUE(eventually([&] { return kwin_->activate("Alpha draft") && frontIs("Alpha draft"); }));

  GVariant* r = kwin_->caller().call("com.lumetra.Shell.KWin", "/com/lumetra/Shell/KWin", "com.lumetra.Shell.KWin",
                                     "Activated", g_variant_new("(sssss)", "evil", "evil", "", "Forged", "1"));
  EXPECT_EQ(r, nullptr);
  if (r != nullptr) g_variant_unref(r);
  EXPECT_TRUE(frontIs("Alpha draft"));
}

TEST_F(KWinSourceTest, SurvivesAWindowClosingAndKWinGoingAwayAndComingBack) {
  ASSERT_TRUE(kwin_->start());
  source_ = native::kwinSource(log_.logger());
  auto alpha = kwin_->window("lumetra-test-alpha", "Alpha draft");
  auto beta = kwin_->window("lumetra-test-beta", "Beta sheet");
  ASSERT_TRUE(eventually([&] { return kwin_->activate("Beta sheet") && frontIs("Beta sheet"); }));

  beta->closeInput();
  ASSERT_TRUE(eventually([&] { return !frontIs("Beta sheet"); }));
  EXPECT_TRUE(source_->trusted());

  kwin_->stop();
  ASSERT_TRUE(eventually([&] { return !source_->trusted(); }));
  EXPECT_FALSE(source_->front({}).has_value());
  EXPECT_TRUE(log_.has("KWin went away"));
  alpha.reset();

  ASSERT_TRUE(kwin_->start());
  ASSERT_TRUE(eventually([&] { return source_->trusted(); }));
  auto gamma = kwin_->window("lumetra-test-gamma", "Gamma log");
  ASSERT_TRUE(eventually([&] { return kwin_->activate("Gamma log") && frontIs("Gamma log"); }));
}

}  // namespace
