#pragma once
// Real desktops for the tests, started headless by the test in a folder of its own and
// ended with it, on the host or in a Debian root (support/desktop_place.h): a program
// runner, a private session bus, GNOME Shell and KWin.
// Facts and traps of running them here as root: see the comments at each step.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/desktop_place.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

extern char** environ;

namespace lumetra::test {

// The major version in the first line that a program prints for `--version` on `place`
// ("GNOME Shell 48.7" gives 48); 0 when it prints none.
inline int versionOn(const DesktopPlace& place, const std::string& program) {
  std::string line;
  for (const std::string& a : place.command({program, "--version"})) line += "'" + a + "' ";
  FILE* out = ::popen((line + "2>/dev/null").c_str(), "r");
  if (out == nullptr) return 0;
  char buf[256] = {};
  const bool got = std::fgets(buf, sizeof buf, out) != nullptr;
  ::pclose(out);
  if (!got) return 0;
  for (const char* p = buf; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') return std::atoi(p);
  }
  return 0;
}

using Env = std::map<std::string, std::string>;

inline Env currentEnv() {
  Env vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    if (auto eq = kv.find('='); eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return vars;
}

inline bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    if (::access((std::filesystem::path(d) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A program with arguments and exactly the environment given; its output goes to `log`.
// With `input`, its standard input is a pipe the test writes lines to.
class Proc {
 public:
  Proc(std::vector<std::string> argv, const Env& env, const std::filesystem::path& log, bool input = false) {
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input && ::pipe2(fds, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
      input_ = fds[1];
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (fds[0] >= 0) ::close(fds[0]);
  }
  ~Proc() { stop(std::chrono::seconds(8)); }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    reap();
    return pid_ > 0 && !ended_;
  }
  void send(const std::string& line) {
    if (input_ >= 0) [[maybe_unused]] auto n = ::write(input_, (line + "\n").data(), line.size() + 1);
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  void kill(int sig) {
    if (running()) ::kill(pid_, sig);
  }
  // SIGTERM, then SIGKILL when it is still there after `grace`.
  void stop(std::chrono::milliseconds grace) {
    closeInput();
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    if (!eventually([this] { return !running(); }, grace)) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      ended_ = true;
    }
  }

 private:
  void reap() {
    int st = 0;
    if (pid_ > 0 && !ended_ && ::waitpid(pid_, &st, WNOHANG) == pid_) ended_ = true;
  }
  pid_t pid_ = -1;
  int input_ = -1;
  bool ended_ = false;
};

// A dbus-daemon of the test's own at `socket`, ready when its socket exists.
class Bus {
 public:
  Bus(const std::filesystem::path& socket, const std::filesystem::path& log)
      : socket_(socket),
        proc_({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket.string()}, currentEnv(), log) {
    ready_ = eventually([&] { return std::filesystem::exists(socket_); }, std::chrono::seconds(10));
  }
  bool ready() const { return ready_; }
  std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  std::filesystem::path socket_;
  Proc proc_;
  bool ready_ = false;
};

// A GDBus connection of the test's own to `address`, for calls into a desktop.
class Caller {
 public:
  explicit Caller(const std::string& address) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ != nullptr) g_dbus_connection_set_exit_on_close(bus_, FALSE);
  }
  ~Caller() {
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // The reply, or null; `args` is consumed.
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                 int timeoutMs = 3000) {
    if (bus_ == nullptr) {
      if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    return g_dbus_connection_call_sync(bus_, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                       timeoutMs, nullptr, nullptr);
  }
  // Takes a well-known name on this connection, without waiting in its queue; true when it
  // is this connection's now.
  bool own(const char* name) { return nameCall("RequestName", g_variant_new("(su)", name, 4u)) == 1; }
  bool release(const char* name) { return nameCall("ReleaseName", g_variant_new("(s)", name)) == 1; }

  // A boolean answer; false when there is none.
  bool yes(const char* dest, const char* path, const char* iface, const char* method, GVariant* args) {
    GVariant* r = call(dest, path, iface, method, args);
    gboolean b = FALSE;
    if (r != nullptr && g_variant_is_of_type(r, G_VARIANT_TYPE("(b)"))) g_variant_get(r, "(b)", &b);
    if (r != nullptr) g_variant_unref(r);
    return b != FALSE;
  }

 private:
  // The bus's own answer to a call about a name; 0 when there is none.
  guint32 nameCall(const char* method, GVariant* args) {
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args);
    guint32 n = 0;
    if (r != nullptr && g_variant_is_of_type(r, G_VARIANT_TYPE("(u)"))) g_variant_get(r, "(u)", &n);
    if (r != nullptr) g_variant_unref(r);
    return n;
  }

  GDBusConnection* bus_ = nullptr;
};

}  // namespace lumetra::test
