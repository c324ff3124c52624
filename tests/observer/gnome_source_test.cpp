// The GNOME Shell source against a real GNOME Shell 43, headless, started by each test with
// the project's extension and a small test-only driver extension (desktops/gnome-driver)
// that moves the focus, since the Shell's own Eval is off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktops/desktop_session.h"
#include "native/linux/desktop_sources.h"
#include "native/linux/gnome_extension.h"
#include "support/eventually.h"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDriverUuid = "driver@tests.lumetra.com";
constexpr const char* kDriverPath = "/com/lumetra/Test/Desktop";
constexpr const char* kDriverInterface = "com.lumetra.Test.Desktop";

// Log lines kept for the test to read.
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

struct ShellSetup {
  bool installed = true;  // the extension's files are there at start
  bool enabled = true;    // and it is in enabled-extensions
};

// A headless GNOME Shell 43 on a session bus of the test's own.
class Gnome {
 public:
  Gnome()
      : home_(dir_.path() / "home"),
        run_(dir_.path() / "run"),
        system_(dir_.path() / "system.sock", dir_.path() / "system.log"),
        session_(dir_.path() / "session.sock", dir_.path() / "session.log") {
    fs::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
    // Xwayland refuses a socket folder that isn't world-writable with the sticky bit, as the
    // system makes it at boot; an X server started as root here may have made it 1755.
    struct stat st{};
    if (::stat("/tmp/.X11-unix", &st) == 0 && st.st_uid == 0 && (st.st_mode & 01777) != 01777)
      ::chmod("/tmp/.X11-unix", 01777);
  }

  static bool available() { return onPath("gnome-shell") && onPath("dbus-daemon"); }
  fs::path dataHome() const { return home_ / ".local" / "share"; }
  fs::path configHome() const { return home_ / ".config"; }
  fs::path runDir() const { return run_; }
  std::string busAddress() const { return session_.address(); }
  Caller& caller() { return *caller_; }

  // The extensions and their settings, as they are before the Shell starts.
  void prepare(const ShellSetup& s) {
    if (s.installed) {
      EXPECT_TRUE(native::writeGnomeExtension(dataHome(), 43).has_value());
    }
    const fs::path driver = dataHome() / "gnome-shell" / "extensions" / kDriverUuid;
    fs::create_directories(driver);
    for (const char* f : {"metadata.json", "extension.js"})
      fs::copy_file(fs::path(LUMETRA_TEST_DESKTOPS) / "gnome-driver" / f, driver / f,
                    fs::copy_options::overwrite_existing);
    std::string enabled = std::string("'") + kDriverUuid + "'";
    if (s.enabled) enabled += ", '" + std::string(native::kGnomeExtensionUuid) + "'";
    writeFile(configHome() / "glib-2.0" / "settings" / "keyfile",
              "[org/gnome/shell]\nenabled-extensions=[" + enabled + "]\ndisable-user-extensions=false\n");
  }

  // Starts the Shell and waits until start-up is complete and the overview is closed.
  bool start() {
    if (!system_.ready() || !session_.ready()) return false;
    const Env env = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home_.string()},
        {"XDG_RUNTIME_DIR", run_.string()},
        {"XDG_DATA_HOME", dataHome().string()},
        {"XDG_CONFIG_HOME", configHome().string()},
        {"DBUS_SESSION_BUS_ADDRESS", session_.address()},
        // The Shell's login-manager code needs a system bus; none runs here.
        {"DBUS_SYSTEM_BUS_ADDRESS", system_.address()},
        {"GSETTINGS_BACKEND", "keyfile"},
        {"XDG_CURRENT_DESKTOP", "GNOME"},
    };
    shell_ = std::make_unique<Proc>(
        std::vector<std::string>{"gnome-shell", "--headless", "--wayland", "--virtual-monitor", "1280x800"}, env,
        dir_.path() / "shell.log");
    if (!caller_) caller_ = std::make_unique<Caller>(session_.address());
    return eventually([&] { return caller_->yes("org.gnome.Shell", kDriverPath, kDriverInterface, "Ready", nullptr); },
                      30s);
  }

  // The Shell takes seconds over SIGTERM; nothing of it is kept, so it is killed.
  void stop() {
    if (shell_) shell_->stop(0ms);
    shell_.reset();
  }
  ~Gnome() { stop(); }

  bool activate(const std::string& title) {
    return caller_->yes("org.gnome.Shell", kDriverPath, kDriverInterface, "Activate",
                        g_variant_new("(s)", title.c_str()));
  }

  // A GTK3 window: a native Wayland client, or an X11 one under the Shell's Xwayland.
  std::unique_ptr<Proc> window(const std::string& appId, const std::string& title, bool x11) {
    Env env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}, {"XDG_RUNTIME_DIR", run_.string()},
               {"XDG_DATA_HOME", dataHome().string()}, {"NO_AT_BRIDGE", "1"}};
    if (x11) {
      GVariant* r = caller_->call("org.gnome.Shell", kDriverPath, kDriverInterface, "Display", nullptr);
      if (r == nullptr) return nullptr;
      const gchar *display = nullptr, *auth = nullptr;
      g_variant_get(r, "(&s&s)", &display, &auth);
      env["DISPLAY"] = display;
      env["XAUTHORITY"] = auth;
      env["GDK_BACKEND"] = "x11";
      g_variant_unref(r);
    } else {
      env["WAYLAND_DISPLAY"] = "wayland-0";
      env["GDK_BACKEND"] = "wayland";
    }
    return std::make_unique<Proc>(std::vector<std::string>{LUMETRA_TEST_WINDOW, appId, title}, env,
                                  dir_.path() / (appId + ".log"), true);
  }

 private:
  TempDir dir_;
  fs::path home_, run_;
  Bus system_, session_;
  std::unique_ptr<Caller> caller_;
  std::unique_ptr<Proc> shell_;
};

class GnomeSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Gnome::available()) GTEST_SKIP() << "GNOME Shell isn't installed";
    gnome_ = std::make_unique<Gnome>();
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
      std::lock_guard lock(log_.mu);
      for (const auto& l : log_.lines) std::cerr << "log: " << l;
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
  Lines log_;
  std::unique_ptr<native::FrontSource> source_;
  Env saved_;
};

TEST_F(GnomeSourceTest, FollowsTheFocusAcrossWaylandAndX11WindowsInOrder) {
  gnome_->prepare({});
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
  ASSERT_TRUE(eventually([&] { return front() == a2; }));
  ASSERT_TRUE(gnome_->activate("Beta sheet"));
  ASSERT_TRUE(eventually([&] { return front() == b; }));
}

TEST_F(GnomeSourceTest, SurvivesAWindowClosingAndTheShellGoingAwayAndComingBack) {
  gnome_->prepare({});
  ASSERT_TRUE(gnome_->start());
  source_ = native::gnomeSource(log_.logger());
  auto alpha = gnome_->window("lumetra-test-alpha", "Alpha draft", false);
  auto beta = gnome_->window("lumetra-test-beta", "Beta sheet", false);
  ASSERT_TRUE(eventually([&] { return gnome_->activate("Beta sheet") && frontIs("Beta sheet"); }));

  beta->closeInput();
  ASSERT_TRUE(eventually([&] { return !frontIs("Beta sheet"); }));
  EXPECT_TRUE(source_->trusted());

  gnome_->stop();
  ASSERT_TRUE(eventually([&] { return !source_->trusted(); }));
  EXPECT_FALSE(source_->front({}).has_value());
  EXPECT_TRUE(log_.has("GNOME Shell went away"));

  alpha.reset();
  ASSERT_TRUE(gnome_->start());
  ASSERT_TRUE(eventually([&] { return source_->trusted(); }));
  auto gamma = gnome_->window("lumetra-test-gamma", "Gamma log", false);
  ASSERT_TRUE(eventually([&] { return gnome_->activate("Gamma log") && frontIs("Gamma log"); }));
}

TEST_F(GnomeSourceTest, TurnedOffUntilInstalledThenOnNowWhenTheShellKnowsIt) {
  gnome_->prepare({.installed = true, .enabled = false});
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

TEST_F(GnomeSourceTest, InstalledWhileTheShellRunsTakesEffectAtTheNextLogin) {
  gnome_->prepare({.installed = false, .enabled = false});
  ASSERT_TRUE(gnome_->start());
  source_ = native::gnomeSource(log_.logger());

  auto state = native::installGnomeExtension();
  ASSERT_TRUE(state.has_value()) << state.error().text;
  EXPECT_EQ(*state, native::ExtensionState::nextLogin);
  const fs::path dir = native::gnomeExtensionDir(gnome_->dataHome());
  EXPECT_NE(readFile(dir / "metadata.json").find("\"43\""), std::string::npos);
  EXPECT_NE(readFile(gnome_->configHome() / "glib-2.0" / "settings" / "keyfile").find(native::kGnomeExtensionUuid),
            std::string::npos);
  EXPECT_FALSE(source_->trusted());

  // The next login: a new Shell loads it from the start.
  gnome_->stop();
  ASSERT_TRUE(gnome_->start());
  ASSERT_TRUE(eventually([&] { return source_->trusted(); }));
}

}  // namespace
