#pragma once
// What the calendar tests over the Linux layer share: the coming window they read, a home
// folder of the test's own with Evolution Data Server's calendars written into it, and the
// bridge run in a child process there (LUMETRA_EDS_EVENTS names it).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumetra::test::calendar {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using lumetra::test::writeFile;

// 2030-03-04T00:00:00Z to 2030-03-25T00:00:00Z: 21 days.
constexpr long long kFrom = 1898812800;
constexpr long long kTo = 1900627200;
constexpr long long kHour = 3600, kDay = 86400;

inline long long at(int day, int hour, int minute = 0) { return kFrom + (day - 4) * kDay + hour * kHour + minute * 60; }

inline std::string calendarText(const std::string& events) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Lumetra tests//EN\r\n" + events + "END:VCALENDAR\r\n";
}

class EdsHome {
 public:
  EdsHome() : root_(dir_.path()) {}
  EdsHome(const EdsHome&) = delete;
  EdsHome& operator=(const EdsHome&) = delete;

  fs::path config() const { return root_ / "config"; }
  fs::path data() const { return root_ / "data"; }

  // A local calendar with its events. The uid "system-calendar" is the desktop's own
  // calendar, kept in the folder "system".
  void addLocal(const std::string& uid, const std::string& name, const std::string& email, const std::string& events,
                bool enabled = true) {
    addSource(uid, name, "local", email, enabled);
    const std::string folder = uid == "system-calendar" ? "system" : uid;
    writeFile(data() / "evolution" / "calendar" / folder / "calendar.ics", calendarText(events));
  }

  void addSource(const std::string& uid, const std::string& name, const std::string& backend,
                 const std::string& email, bool enabled = true) {
    writeFile(config() / "evolution" / "sources" / (uid + ".source"),
              "[Data Source]\nDisplayName=" + name + "\nEnabled=" + (enabled ? "true" : "false") +
                  "\nParent=local-stub\n\n[Calendar]\nBackendName=" + backend +
                  "\n\n[Local Backend]\nEmailAddress=" + email + "\n");
  }

  std::vector<std::string> env(const std::string& tz) const {
    return {"HOME=" + root_.string(),
            "XDG_CONFIG_HOME=" + config().string(),
            "XDG_DATA_HOME=" + data().string(),
            "XDG_CACHE_HOME=" + (root_ / "cache").string(),
            "XDG_RUNTIME_DIR=" + root_.string(),
            "GSETTINGS_BACKEND=memory",
            "LSAN_OPTIONS=suppressions=" LUMETRA_LSAN_SUPPRESSIONS ":print_suppressions=0:fast_unwind_on_malloc=0",
            "TZ=" + tz};
  }

  // Runs the bridge in `launcher` (dbus-run-session and its options, or nothing) and
  // returns its standard output.
  // `extra`: more of the environment (after the home's own).
  std::string read(const std::vector<std::string>& launcher, const std::string& tz = "UTC",
                   const std::vector<std::string>& unset = {}, const std::string& limitMs = "",
                   const std::vector<std::string>& extra = {}) const {
    // The environment is set before the bus starts: the services it starts get the
    // bus's environment, not the caller's.
    std::vector<std::string> args;
    for (const auto& u : unset) args.insert(args.end(), {"-u", u});
    for (const auto& e : env(tz)) args.push_back(e);
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), launcher.begin(), launcher.end());
    args.insert(args.end(), {LUMETRA_EDS_EVENTS, std::to_string(kFrom), std::to_string(kTo)});
    if (!limitMs.empty()) args.push_back(limitMs);
    auto r = lumetra::runProcess("env", args, {}, lumetra::ProcessOptions{.limit = 90s});
    EXPECT_TRUE(r) << r.error().text;
    if (!r) return {};
    EXPECT_EQ(r->exitStatus, 0) << r->err;
    return r->out;
  }

  std::string readInSession(const std::string& tz = "UTC") const { return read({"dbus-run-session", "--"}, tz); }

  const fs::path& root() const { return root_; }

 private:
  TempDir dir_{fs::temp_directory_path(), "eds"};
  fs::path root_;
};

// An occurrence's id: its event's uid and its start.
inline std::string id(const std::string& uid, long long start) { return uid + "@" + std::to_string(start); }

inline json person(const std::string& name, const std::string& email) {
  return json{{"name", name}, {"email", email}};
}

// The events of a read, by their id.
inline std::map<std::string, json> byId(const json& events) {
  std::map<std::string, json> m;
  for (const auto& e : events) m[e.at("id").get<std::string>()] = e;
  return m;
}

}  // namespace lumetra::test::calendar
