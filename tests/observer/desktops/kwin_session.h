#pragma once
// A virtual KWin for the tests and the benchmark (the host's 5.27, or a Debian root's 6.3 or
// 6.7), headless, on a session bus of its own that runs on the host; one-off KWin scripts
// move the focus. Needs LUMETRA_TEST_WINDOW (the test window program, run on the host).
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "desktop_session.h"

namespace lumetra::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kKWin = "org.kde.KWin";

// A virtual KWin on a session bus of the test's own.
class KWin {
 public:
  explicit KWin(DesktopPlace place = DesktopPlace::host())
      : place_(std::move(place)),
        dir_(place_.tmp()),
        run_(dir_.path() / "run"),
        session_(dir_.path() / "session.sock", dir_.path() / "session.log") {
    fs::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
    // The installed binary carries file capabilities that this machine refuses at exec; a
    // copy has none. Its name must still end in kwin_wayland: KWin's own Qt platform plugin
    // loads only into a program so named.
    std::error_code ec;
    fs::copy_file(place_.file("/usr/bin/kwin_wayland"), dir_.path() / "kwin_wayland", ec);
  }
  ~KWin() { stop(); }

  static bool available(const DesktopPlace& place = DesktopPlace::host()) {
    return place.missing().empty() && fs::exists(place.file("/usr/bin/kwin_wayland")) && onPath("dbus-daemon");
  }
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
        place_.command({(dir_.path() / "kwin_wayland").string(), "--virtual", "--no-lockscreen", "--socket",
                        "kwin-test", "--width", "1280", "--height", "800"}),
        env, dir_.path() / "kwin.log");
    if (!caller_) caller_ = std::make_unique<Caller>(session_.address());
    // KWin takes its bus name before its scripting interface is up: wait for the interface.
    return eventually([&] { return answers(); }, 30s);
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
                        g_variant_new("(s)", name.c_str()));
  }

  // Runs a one-off script that gives the focus to the window with this caption.
  bool activate(const std::string& caption) { return run(activation(caption)); }

  // A script's lines that give the focus to the window with this caption.
  static std::string activation(const std::string& caption) {
    return "var list = workspace.windowList ? workspace.windowList() : workspace.clientList();\n"
           "for (var i = 0; i < list.length; ++i) {\n"
           "  if (list[i].caption !== \"" + caption + "\") continue;\n"
           "  if (workspace.windowActivated) workspace.activeWindow = list[i]; else workspace.activeClient = list[i];\n"
           "}\n";
  }

  // Loads and runs a one-off script of the test's own, as any program of the session can.
  bool run(const std::string& script) {
    const fs::path file = dir_.path() / ("script-" + std::to_string(++scripts_) + ".js");
    writeFile(file, script);
    const std::string plugin = "lumetra-test-script-" + std::to_string(scripts_);
    GVariant* id = caller_->call(kKWin, "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                                 g_variant_new("(ss)", file.c_str(), plugin.c_str()));
    if (id == nullptr) return false;
    gint32 n = -1;
    g_variant_get(id, "(i)", &n);
    g_variant_unref(id);
    // The script's object: /N on KWin 5.27, /Scripting/ScriptN on KWin 6.
    for (const char* prefix : {"/", "/Scripting/Script"}) {
      GVariant* ran =
          caller_->call(kKWin, (prefix + std::to_string(n)).c_str(), "org.kde.kwin.Script", "run", nullptr);
      if (ran != nullptr) {
        g_variant_unref(ran);
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<Proc> window(const std::string& appId, const std::string& title) {
    const Env env = {{"PATH", "/usr/bin:/bin"},          {"HOME", dir_.path().string()},
                     {"XDG_RUNTIME_DIR", run_.string()}, {"WAYLAND_DISPLAY", (run_ / "kwin-test").string()},
                     {"GDK_BACKEND", "wayland"},         {"NO_AT_BRIDGE", "1"}};
    return std::make_unique<Proc>(std::vector<std::string>{LUMETRA_TEST_WINDOW, appId, title}, env,
                                  dir_.path() / (appId + ".log"), true);
  }

 private:
  DesktopPlace place_;
  TempDir dir_;
  fs::path run_;
  Bus session_;
  std::unique_ptr<Caller> caller_;
  std::unique_ptr<Proc> kwin_;
  int scripts_ = 0;
};

}  // namespace lumetra::test
