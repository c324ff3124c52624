#pragma once
// A headless sway of a test's own (the host's, or a Debian root's: support/desktop_place.h),
// and Wayland client windows on it, run on the host. sway refuses to run as root, so it
// runs as "nobody" in a runtime folder that belongs to that user; root still reaches its
// socket by the socket's absolute path. Everything started here ends with the object that
// started it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "support/desktop_place.h"
#include "support/eventually.h"

namespace lumetra::test {

class Sway {
 public:
  static constexpr uid_t kUser = 65534;

  // `config`: more lines for sway's configuration.
  explicit Sway(const std::string& config = "", DesktopPlace place = DesktopPlace::host()) : place_(std::move(place)) {
    std::string tmpl = (place_.tmp() / "lumetra-sway-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    std::ofstream(dir_ / "sway.conf") << "output HEADLESS-1 resolution 1280x800\nxwayland disable\n" << config;
    if (::chown(dir_.c_str(), kUser, kUser) != 0 || ::chmod(dir_.c_str(), 0700) != 0 ||
        ::chown((dir_ / "sway.conf").c_str(), kUser, kUser) != 0) {
      dir_.clear();
    }
  }
  ~Sway() {
    clients_.clear();
    stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  static bool available(const DesktopPlace& place = DesktopPlace::host()) {
    if (::geteuid() != 0 || !place.missing().empty()) return false;
    const std::string need = place.onHost() ? "command -v sway && command -v foot" : "command -v foot";
    if (runProcess("sh", {"-c", need}, {}).value_or(ProcessResult{1}).exitStatus != 0) return false;
    return place.onHost() || std::filesystem::exists(place.file("/usr/bin/sway"));
  }

  // Starts sway and waits for its socket and its IPC; false when they don't come.
  bool start() {
    if (dir_.empty()) return false;
    const std::string rt = dir_.string();
    std::vector<std::string> argv = place_.command(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "-i", "PATH=/usr/bin:/bin", "HOME=" + rt,
         "XDG_RUNTIME_DIR=" + rt, "WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1", "sway",
         "-c", rt + "/sway.conf"});
    server_ = std::jthread([argv](std::stop_token ctx) {
      runProcess(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), ctx);
    });
    return eventually([this] { return !socket().empty() && !ipc().empty() && msg({"-t", "get_version"}); }, std::chrono::seconds(20));
  }

  // Ends sway. Killed, it leaves its sockets behind, as a crash would: removed here so that
  // a new start is told apart.
  void stop() {
    server_ = {};
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("wayland-", 0) == 0 || n.rfind("sway-ipc.", 0) == 0) std::filesystem::remove(e.path(), ec);
    }
  }

  // The compositor's socket as an absolute path; empty before it exists.
  std::string socket() const { return find("wayland-", ".lock"); }
  std::string ipc() const { return find("sway-ipc.", ""); }
  const std::filesystem::path& dir() const { return dir_; }

  // swaymsg with these arguments; true when it succeeded.
  bool msg(const std::vector<std::string>& args) const {
    std::vector<std::string> a{"SWAYSOCK=" + ipc(), "swaymsg"};
    a.insert(a.end(), args.begin(), args.end());
    auto r = runProcess("env", a, {}, {.limit = std::chrono::seconds(5)});
    return r && r->exitStatus == 0;
  }
  // Moves the focus to the window with this app id.
  bool focus(const std::string& appId) const { return msg({"[app_id=\"" + appId + "\"] focus"}); }

  // A foot terminal with this app id and title, until `close` or the end of the object.
  void open(const std::string& appId, const std::string& title) {
    const std::string display = socket(), rt = dir_.string();
    clients_.emplace_back(std::make_unique<std::jthread>([=](std::stop_token ctx) {
      runProcess("env", {"WAYLAND_DISPLAY=" + display, "XDG_RUNTIME_DIR=" + rt, "foot", "--app-id", appId, "--title", title, "sleep", "600"}, ctx);
    }));
    names_.push_back(appId);
  }
  void close(const std::string& appId) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == appId) clients_[i].reset();
    }
  }
  // Whether sway maps a window with this app id.
  bool has(const std::string& appId) const { return tree().find("\"app_id\": \"" + appId + "\"") != std::string::npos; }
  // swaymsg -t get_tree: the layout as JSON; empty when sway doesn't answer.
  std::string tree() const {
    std::vector<std::string> a{"SWAYSOCK=" + ipc(), "swaymsg", "-t", "get_tree"};
    auto r = runProcess("env", a, {}, {.limit = std::chrono::seconds(5)});
    return r && r->exitStatus == 0 ? r->out : std::string();
  }

 private:
  std::string find(const std::string& prefix, const std::string& notSuffix) const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      const std::string n = e.path().filename().string();
      if (n.rfind(prefix, 0) != 0) continue;
      if (!notSuffix.empty() && n.size() >= notSuffix.size() && n.compare(n.size() - notSuffix.size(), notSuffix.size(), notSuffix) == 0) continue;
      if (e.is_socket(ec)) return e.path().string();
    }
    return {};
  }

  DesktopPlace place_;
  std::filesystem::path dir_;
  std::jthread server_;
  std::vector<std::unique_ptr<std::jthread>> clients_;
  std::vector<std::string> names_;
};

}  // namespace lumetra::test
