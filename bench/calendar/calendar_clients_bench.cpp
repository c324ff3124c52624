// One read of the coming 21 days by the Linux platform's calendars, for the same calendar kept
// by two clients: a daily series that began ten years ago, once in a Thunderbird
// profile's local.sqlite and once in Evolution Data Server's personal calendar (in a
// session bus and home folder of the bench's own). Each client is read alone
// (LUMETRA_CALENDAR_SOURCES) in a child process of its own, twice: the first read starts
// what it needs (the calendar service, the zone data), the second is a pass as it runs
// every few minutes.
//
//   calendar_clients_bench
//
// Prints for each read: wall time, CPU time of the reading process (all its threads; the
// calendar service's own work is in its process, not counted), and the peak of resident
// memory above what the process held before the read.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "native/linux/calendar.h"

namespace fs = std::filesystem;

namespace {

constexpr long long kDay = 86400;
constexpr int kYears = 10;

std::time_t windowStart() {
  const std::time_t now = std::time(nullptr);
  return now - now % kDay;
}

std::time_t seriesStart() { return windowStart() - kYears * 365 * kDay + 9 * 3600; }

std::string icsTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

const char* kAttendees[] = {"ORGANIZER;CN=Olga:mailto:olga@example.com", "ATTENDEE;CN=Paul:mailto:paul@example.com",
                            "ATTENDEE;CN=Ann:mailto:ann@example.com"};

bool thunderbirdProfile(const fs::path& home) {
  const fs::path profile = home / ".thunderbird" / "bench.default";
  fs::create_directories(profile / "calendar-data");
  std::ofstream(home / ".thunderbird" / "profiles.ini") << "[Profile0]\nName=default\nIsRelative=1\nPath=bench.default\nDefault=1\n";
  std::ofstream(profile / "prefs.js") << "user_pref(\"calendar.registry.b3nch.name\", \"Home\");\n"
                                         "user_pref(\"calendar.registry.b3nch.type\", \"storage\");\n";
  sqlite3* db = nullptr;
  if (sqlite3_open((profile / "calendar-data" / "local.sqlite").c_str(), &db) != SQLITE_OK) return false;
  std::string sql = R"(
CREATE TABLE cal_attendees (item_id TEXT, recurrence_id INTEGER, recurrence_id_tz TEXT, cal_id TEXT, icalString TEXT);
CREATE TABLE cal_recurrence (item_id TEXT, cal_id TEXT, icalString TEXT);
CREATE TABLE cal_properties (item_id TEXT, key TEXT, value BLOB, recurrence_id INTEGER, recurrence_id_tz TEXT, cal_id TEXT);
CREATE TABLE cal_events (cal_id TEXT, id TEXT, time_created INTEGER, last_modified INTEGER, title TEXT,
  priority INTEGER, privacy TEXT, ical_status TEXT, flags INTEGER, event_start INTEGER, event_end INTEGER,
  event_stamp INTEGER, event_start_tz TEXT, event_end_tz TEXT, recurrence_id INTEGER, recurrence_id_tz TEXT,
  alarm_last_ack INTEGER, offline_journal INTEGER);
)";
  sql += fmt::format(
      "INSERT INTO cal_events (cal_id, id, title, flags, event_start, event_start_tz, event_end, event_end_tz) "
      "VALUES ('b3nch', 'daily', 'Standup', 22, {}, 'Europe/Berlin', {}, 'Europe/Berlin');\n",
      seriesStart() * 1000000LL, (seriesStart() + 900) * 1000000LL);
  sql += "INSERT INTO cal_recurrence VALUES ('daily', 'b3nch', 'RRULE:FREQ=DAILY');\n";
  sql += "INSERT INTO cal_properties (item_id, key, value, cal_id) VALUES ('daily', 'LOCATION', 'Room 1', 'b3nch');\n";
  for (const char* a : kAttendees) {
    sql += fmt::format("INSERT INTO cal_attendees (item_id, cal_id, icalString) VALUES ('daily', 'b3nch', '{}');\n", a);
  }
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

void evolutionCalendar(const fs::path& home) {
  const fs::path dir = home / "data" / "evolution" / "calendar" / "system";
  fs::create_directories(dir);
  std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Lumetra bench//EN\r\nBEGIN:VEVENT\r\nUID:daily\r\n"
                  "SUMMARY:Standup\r\nLOCATION:Room 1\r\nDTSTART:" +
                  icsTime(seriesStart()) + "\r\nDTEND:" + icsTime(seriesStart() + 900) + "\r\nRRULE:FREQ=DAILY\r\n";
  for (const char* a : kAttendees) s += std::string(a) + "\r\n";
  std::ofstream(dir / "calendar.ics") << s << "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// In the child: reads twice and prints the figures.
int readTwice(const char* client) {
  const std::time_t from = windowStart(), to = from + 21 * kDay;
  for (int pass = 1; pass <= 2; ++pass) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKb("VmRSS:");
    const double cpu0 = cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    const auto read = lumetra::native::readDesktopCalendars(from, to);
    const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    const double cpuMs = (cpuSeconds() - cpu0) * 1000;
    const double extraMb = static_cast<double>(statusKb("VmHWM:") - before) / 1024;
    int events = 0;
    const std::string text = read ? read->json : std::string();
    for (const char* p = text.c_str(); (p = std::strstr(p, "\"id\":")) != nullptr; ++p) ++events;
    const std::string problem = read ? read->note : read.error().text;
    std::printf("%-11s read %d: %d events, %.0f ms wall, %.1f ms CPU, %.1f MB extra%s%s\n", client, pass, events, wallMs,
                cpuMs, extraMb, problem.empty() ? "" : "; ", problem.c_str());
    if (events != 21) return 1;
  }
  return 0;
}

int bench() {
  int rc = 0;
  for (const char* client : {"thunderbird", "evolution"}) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("LUMETRA_CALENDAR_SOURCES", client, 1);
      const int code = readTwice(client);
      std::fflush(stdout);
      _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  return rc;
}

// Writes both calendars into a fresh home folder and runs this program again inside a
// session bus of its own, with that home.
int relaunch() {
  char tmpl[] = "/tmp/lumetra-clients-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path home = tmpl;
  if (!thunderbirdProfile(home)) return 1;
  evolutionCalendar(home);
  std::vector<std::string> args = {"env",
                                   "HOME=" + home.string(),
                                   "XDG_CONFIG_HOME=" + (home / "config").string(),
                                   "XDG_DATA_HOME=" + (home / "data").string(),
                                   "XDG_CACHE_HOME=" + (home / "cache").string(),
                                   "XDG_RUNTIME_DIR=" + home.string(),
                                   "GSETTINGS_BACKEND=memory",
                                   "LUMETRA_BENCH_HOME=" + home.string(),
                                   "dbus-run-session",
                                   "--",
                                   fs::read_symlink("/proc/self/exe").string()};
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execvp("env", cargs.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::error_code ec;
  fs::remove_all(home, ec);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main() {
  if (std::getenv("LUMETRA_BENCH_HOME") == nullptr) return relaunch();
  return bench();
}
