#pragma once
// A headless GNOME Shell for the tests and the benchmark (the host's 43, or a Debian root's
// 48 or 51), on session and system buses of its own, with the project's extension and a
// small test-only driver extension (gnome-driver/, in the form the Shell loads) that moves
// the focus, since the Shell's own Eval is off. Needs LUMETRA_TEST_WINDOW (the test window
// program, run on the host) and LUMETRA_TEST_DESKTOPS (this folder).
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "desktop_session.h"
#include "native/linux/gnome_extension.h"

namespace lumetra::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kDriverUuid = "driver@tests.lumetra.com";
constexpr const char* kDriverPath = "/com/lumetra/Test/Desktop";
constexpr const char* kDriverInterface = "com.lumetra.Test.Desktop";

// The Lumetra shell's name: the extension speaks to its owner's process alone.
constexpr const char* kShellBusName = "com.lumetra.Shell";

struct ShellSetup {
  bool installed = true;  // the extension's files are there at start
  bool enabled = true;    // and it is in enabled-extensions
  std::string versions;   // when given, the Shell versions its metadata lists instead ("\"44\"")
  std::string extensionJs;  // when given, its extension.js instead
};

// A headless GNOME Shell on a session bus of the test's own; the buses run on the host.
class Gnome {
 public:
  explicit Gnome(DesktopPlace place = DesktopPlace::host())
      : place_(std::move(place)),
        dir_(place_.tmp()),
        major_(versionOn(place_, "gnome-shell")),
        home_(dir_.path() / "home"),
        run_(dir_.path() / "run"),
        system_(dir_.path() / "system.sock", dir_.path() / "system.log"),
        session_(dir_.path() / "session.sock", dir_.path() / "session.log") {
    fs::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
    // Xwayland refuses a socket folder that isn't world-writable with the sticky bit, as the
    // system makes it at boot; an X server started as root here may have made it 1755.
    const fs::path x11 = place_.file("/tmp/.X11-unix");
    struct stat st{};
    if (::stat(x11.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 01777) != 01777) ::chmod(x11.c_str(), 01777);
  }

  static bool available(const DesktopPlace& place = DesktopPlace::host()) {
    if (!place.missing().empty() || !onPath("dbus-daemon")) return false;
    return place.onHost() ? onPath("gnome-shell") : fs::exists(place.file("/usr/bin/gnome-shell"));
  }
  // The Shell's major version.
  int major() const { return major_; }
  fs::path dataHome() const { return home_ / ".local" / "share"; }
  fs::path configHome() const { return home_ / ".config"; }
  fs::path runDir() const { return run_; }
  std::string busAddress() const { return session_.address(); }
  Caller& caller() { return *caller_; }

  // The extensions and their settings, as they are before the Shell starts.
  bool prepare(const ShellSetup& s) {
    if (major_ == 0) return false;
    if (s.installed && !native::writeGnomeExtension(dataHome(), major_)) return false;
    if (!s.versions.empty()) {
      // The extension's own metadata, with only these versions.
      const fs::path meta = native::gnomeExtensionDir(dataHome()) / "metadata.json";
      std::string text = readFile(meta);
      const auto from = text.find("\"shell-version\""), to = text.find(']', from);
      if (from == std::string::npos || to == std::string::npos) return false;
      writeFile(meta, text.substr(0, from) + "\"shell-version\": [" + s.versions + text.substr(to));
    }
    if (!s.extensionJs.empty()) writeFile(native::gnomeExtensionDir(dataHome()) / "extension.js", s.extensionJs);
    const fs::path driver = dataHome() / "gnome-shell" / "extensions" / kDriverUuid;
    fs::create_directories(driver);
    for (const char* f : {"metadata.json", "extension.js"})
      fs::copy_file(fs::path(LUMETRA_TEST_DESKTOPS) / "gnome-driver" / (major_ >= 45 ? "45" : "43") / f, driver / f,
                    fs::copy_options::overwrite_existing);
    std::string enabled = std::string("'") + kDriverUuid + "'";
    if (s.enabled) enabled += ", '" + std::string(native::kGnomeExtensionUuid) + "'";
    writeFile(configHome() / "glib-2.0" / "settings" / "keyfile",
              "[org/gnome/shell]\nenabled-extensions=[" + enabled + "]\ndisable-user-extensions=false\n");
    return true;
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
        // Its image loaders leave files in the temporary folder: the test's own one.
        {"TMPDIR", dir_.path().string()},
    };
    shell_ = std::make_unique<Proc>(
        place_.command({"gnome-shell", "--headless", "--wayland", "--virtual-monitor", "1280x800"}), env,
        dir_.path() / "shell.log");
    if (!caller_) {
      // This process is the Lumetra shell to the extension, as the shell's application
      // claims the name when it starts.
      caller_ = std::make_unique<Caller>(session_.address());
      if (!caller_->own(kShellBusName)) return false;
    }
    if (eventually([&] { return caller_->yes("org.gnome.Shell", kDriverPath, kDriverInterface, "Ready", nullptr); },
                   30s))
      return true;
    // What the Shell said, for the failure's report.
    const std::string said = readFile(dir_.path() / "shell.log");
    std::cerr << "GNOME Shell " << major_ << " on " << place_.name << " didn't get ready; its log ends:\n"
              << said.substr(said.size() > 4000 ? said.size() - 4000 : 0) << "\n";
    return false;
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

  // Has the Shell broadcast the driver's signal Marked with `text`: every signal the Shell
  // sent before it has reached a listener that hears Marked.
  bool mark(const std::string& text) {
    return caller_->yes("org.gnome.Shell", kDriverPath, kDriverInterface, "Mark", g_variant_new("(s)", text.c_str()));
  }

  // A program run with the session's bus, its output in `log` (under the test's folder).
  std::unique_ptr<Proc> program(std::vector<std::string> argv, const std::string& log) {
    const Env env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}, {"DBUS_SESSION_BUS_ADDRESS", busAddress()}};
    return std::make_unique<Proc>(std::move(argv), env, dir_.path() / log);
  }
  std::string output(const std::string& log) const { return readFile(dir_.path() / log); }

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
      env["XAUTHORITY"] = auth;  // in the run folder, the same path on both sides
      env["GDK_BACKEND"] = "x11";
      g_variant_unref(r);
    } else {
      env["WAYLAND_DISPLAY"] = (run_ / "wayland-0").string();
      env["GDK_BACKEND"] = "wayland";
    }
    return std::make_unique<Proc>(std::vector<std::string>{LUMETRA_TEST_WINDOW, appId, title}, env,
                                  dir_.path() / (appId + ".log"), true);
  }

 private:
  DesktopPlace place_;
  TempDir dir_;
  int major_;
  fs::path home_, run_;
  Bus system_, session_;
  std::unique_ptr<Caller> caller_;
  std::unique_ptr<Proc> shell_;
};

}  // namespace lumetra::test
