// Time and memory of one calendar pass: 2000 occurrences in the coming 21 days, read from
// a calendar of Evolution Data Server (in a session bus and home folder of the bench's
// own) and posted to a local service, which runs in a child process so that its work
// isn't counted.
//
//   calendar_pass_bench [PASSES] [DAYS]
//
// DAYS: how long before the window the daily series began (30 unless given); the
// recurrence expansion walks every occurrence from a series' start, so old series cost
// more.
// Prints, for the first pass (which starts the calendar service) and for the mean and
// worst of the later ones: wall time, CPU time of this process (all its threads), and
// the peak of resident memory above what the process held before the pass.
#include <signal.h>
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

#include "native/linux/desktop_platform.h"
#include "shell/app.h"
#include "shell/calendar_sync.h"
#include "support/test_server.h"

namespace fs = std::filesystem;
using namespace lumetra;

namespace {

constexpr int kSeries = 95;   // daily, 21 occurrences each in the window
constexpr int kSingles = 5;   // one-off events inside the window
constexpr int kAttendees = 5;

std::string icsDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The fixture: series that began long ago and repeat daily for ever, in a named zone
// and in UTC, each with a few participants and a description never read.
std::string fixture(const CalendarWindow& w, int daysBefore) {
  std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Lumetra bench//EN\r\n";
  const std::string notes(2000, 'n');
  auto people = [](int i) {
    std::string p = "ORGANIZER;CN=Organizer " + std::to_string(i) + ":mailto:org" + std::to_string(i) + "@example.com\r\n";
    for (int a = 0; a < kAttendees; ++a) {
      p += "ATTENDEE;CN=Person " + std::to_string(a) + ";PARTSTAT=ACCEPTED:mailto:p" + std::to_string(a) + "." +
           std::to_string(i) + "@example.com\r\n";
    }
    return p;
  };
  const std::string first = icsDate(std::chrono::system_clock::to_time_t(w.from) - daysBefore * 86400LL).substr(0, 8);
  for (int i = 0; i < kSeries; ++i) {
    const int hour = 7 + i % 12, minute = i % 60;
    s += "BEGIN:VEVENT\r\nUID:series-" + std::to_string(i) + "\r\nSUMMARY:Series " + std::to_string(i) + "\r\n";
    if (i % 2 == 0) {
      s += fmt::format("DTSTART;TZID=Europe/Berlin:{0}T{1:02}{2:02}00\r\nDTEND;TZID=Europe/Berlin:{0}T{3:02}{2:02}00\r\n",
                       first, hour, minute, hour + 1);
    } else {
      s += fmt::format("DTSTART:{0}T{1:02}{2:02}00Z\r\nDTEND:{0}T{3:02}{2:02}00Z\r\n", first, hour, minute, hour + 1);
    }
    s += "RRULE:FREQ=DAILY\r\nLOCATION:Room " + std::to_string(i) + "\r\nDESCRIPTION:" + notes + "\r\n" + people(i) +
         "END:VEVENT\r\n";
  }
  const std::time_t from = std::chrono::system_clock::to_time_t(w.from);
  for (int i = 0; i < kSingles; ++i) {
    const std::time_t start = from + (i * 4 + 1) * 86400 + 10 * 3600;
    s += "BEGIN:VEVENT\r\nUID:single-" + std::to_string(i) + "\r\nSUMMARY:Single " + std::to_string(i) +
         "\r\nDTSTART:" + icsDate(start) + "\r\nDTEND:" + icsDate(start + 1800) + "\r\n" + people(100 + i) +
         "END:VEVENT\r\n";
  }
  return s + "END:VCALENDAR\r\n";
}

// Writes the calendar into a fresh home folder and runs this program again inside a
// session bus of its own, with that home.
int relaunch(char** argv) {
  char tmpl[] = "/tmp/lumetra-calendar-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path home = tmpl;
  fs::create_directories(home / "data" / "evolution" / "calendar" / "system");
  std::ofstream(home / "data" / "evolution" / "calendar" / "system" / "calendar.ics")
      << fixture(calendarWindow(std::chrono::system_clock::now()), argv[1] != nullptr && argv[2] != nullptr ? std::atoi(argv[2]) : 30);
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
  for (char** a = argv + 1; *a != nullptr; ++a) args.emplace_back(*a);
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

// The local service, in a child process; its port comes back through a pipe.
pid_t startService(unsigned short& port) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    test::TestServer server;
    server.route("/api/plans/sync", [](const test::Request&) { return test::Reply(200, R"({"added":0,"removed":0})"); });
    const unsigned short p = server.port();
    (void)!write(fds[1], &p, sizeof p);
    close(fds[1]);
    pause();
    _exit(0);
  }
  close(fds[1]);
  const bool ok = read(fds[0], &port, sizeof port) == sizeof port;
  close(fds[0]);
  return ok ? pid : -1;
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

struct Figures {
  double wallMs = 0, cpuMs = 0, extraMb = 0;
  std::string message;
};

Figures measure(App& app) {
  // Lets VmHWM start again from the present resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = statusKb("VmRSS:");
  const double cpu0 = cpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  auto outcome = app.calendar().pass({});
  Figures f;
  f.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
  f.cpuMs = (cpuSeconds() - cpu0) * 1000;
  f.extraMb = static_cast<double>(statusKb("VmHWM:") - before) / 1024;
  f.message = outcome ? *outcome : "error: " + outcome.error().text;
  return f;
}

int bench(int passes) {
  unsigned short port = 0;
  const pid_t service = startService(port);
  if (service < 0) return 1;
  const fs::path home = std::getenv("LUMETRA_BENCH_HOME");
  AppOptions options;
  options.service = "http://127.0.0.1:" + std::to_string(port);
  options.configDir = home / "config" / "Lumetra";
  options.credentials = memoryCredentialStore();
  options.platform = native::desktopPlatform();
  auto log = std::make_shared<Logger>([](std::string_view) {}, LogLevel::info);
  int rc = 0;
  {
    App app(options, log);
    const Figures first = measure(app);
    std::printf("first pass (starts the calendar service): %.0f ms wall, %.1f ms CPU, %.1f MB extra: %s\n",
                first.wallMs, first.cpuMs, first.extraMb, first.message.c_str());
    double wall = 0, cpu = 0, extra = 0, worstCpu = 0, worstExtra = 0;
    for (int i = 0; i < passes; ++i) {
      const Figures f = measure(app);
      if (f.message.rfind("Calendar: 2000 events", 0) != 0) {
        std::printf("unexpected outcome: %s\n", f.message.c_str());
        rc = 1;
      }
      wall += f.wallMs, cpu += f.cpuMs, extra += f.extraMb;
      worstCpu = std::max(worstCpu, f.cpuMs);
      worstExtra = std::max(worstExtra, f.extraMb);
    }
    std::printf("later passes (%d): mean %.0f ms wall, %.1f ms CPU, %.1f MB extra; worst %.1f ms CPU, %.1f MB extra\n",
                passes, wall / passes, cpu / passes, extra / passes, worstCpu, worstExtra);
    std::printf("goal: < 200 ms CPU and < 20 MB extra a pass: %s\n",
                worstCpu < 200 && worstExtra < 20 ? "met" : "NOT met");
  }
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("LUMETRA_BENCH_HOME") == nullptr) return relaunch(argv);
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  return bench(passes);
}
