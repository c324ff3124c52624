// observer_probe_bench [probes [idle seconds [xprop probes]]]: what watching the front window
// costs on each desktop interface, side by side in one run. For each backend: the CPU and
// the median wall time of one probe (the observer's SourceProbe: the source's reading and
// the focus record made from it), and the CPU of one idle minute of the watch (nothing
// changing: over a source that is told of changes the watch sleeps, over one that asks
// it reads once a second; the source's own thread listens to its desktop), measured over
// the idle seconds and scaled to a minute. A probe's CPU is this process's own, all
// threads included, read around the whole run of probes (the CPU clock costs more to read
// than a memory read does); an idle minute's is that of every thread but the one that
// waits for it to pass (the kernel's count of each thread's time on a CPU), and the
// display server's share is shown apart. The first row is the floor: a thread that only
// wakes once a second: what a watch that reads once a second costs here before it reads
// anything. A last row does the X11 reading as a script would (two xprop runs), for scale.
//
// Run by bench/observer/run.sh, inside scripts/with-session.sh, as root: X11 uses the
// session's X server (asked at each probe, and told of changes); wlroots a headless sway,
// GNOME Shell 43 and KWin 5.27 headless desktops that the benchmark starts with the tests'
// own helpers, each with a window in front. A backend whose desktop isn't here is left out
// with the reason.
#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "core/ticker.h"
#include "core/tasks.h"
#include "native/linux/front_sources.h"
#include "native/linux/front_wlroots.h"
#include "native/linux/front_x11.h"
#include "observer/source_probe.h"
#include "observer/watch.h"
#include "support/eventually.h"
#include "support/sway.h"
#ifdef LUMETRA_TEST_DESKTOPS
#include "desktops/gnome_session.h"
#include "desktops/kwin_session.h"
#endif

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;  // µs
}

double childrenCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// A process's CPU time so far (µs), from /proc.
double processCpu(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (pid <= 0 || close == std::string::npos) return 0;
  std::vector<std::string> f;
  std::string tok;
  for (std::size_t i = close + 2; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      f.push_back(tok);
      tok.clear();
    } else {
      tok += line[i];
    }
  }
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Each thread of this process but the calling one: its time on a CPU so far (ns), as the
// kernel counts it (exact, where /proc's stat counts in clock ticks).
std::map<long, double> otherThreadsCpu() {
  std::map<long, double> out;
  const long self = gettid();
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (const dirent* e = readdir(tasks)) {
    const long tid = std::atol(e->d_name);
    if (tid <= 0 || tid == self) continue;
    std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/schedstat");
    double ns = 0;
    if (stat >> ns) out[tid] = ns;
  }
  closedir(tasks);
  return out;
}

// ms of the other threads' CPU between two readings, threads started between them included.
double cpuBetween(const std::map<long, double>& before, const std::map<long, double>& after) {
  double ns = 0;
  for (const auto& [tid, t] : after) {
    const auto b = before.find(tid);
    ns += t - (b == before.end() ? 0 : b->second);
  }
  return ns / 1e6;
}

// The X server's process, found through its lock file.
long xServerPid() {
  const char* d = std::getenv("DISPLAY");
  if (d == nullptr || d[0] != ':') return 0;
  std::ifstream lock(std::string("/tmp/.X") + std::to_string(std::atoi(d + 1)) + "-lock");
  long pid = 0;
  lock >> pid;
  return pid;
}

long pidOf(const std::string& name) {
  auto r = runProcess("pgrep", {"-n", "-x", name}, {});
  return r && r->exitStatus == 0 ? std::atol(r->out.c_str()) : 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Row {
  std::string backend;
  int probes = 0;
  double cpu = 0, wall = 0;  // µs per probe: the mean CPU, the median wall time
  double server = 0;         // µs of the display server per probe, mean
  double idleCpu = 0;        // ms of the watch's and the source's threads per idle minute
  double idleServer = 0;     // ms of the display server per idle minute
  int failures = 0;
  std::string skipped;       // why the backend isn't measured
};

struct Run {
  int probes, idleSeconds, xprops;
};

// One probe's cost, `n` times.
Row measureProbes(const std::string& name, int n, const std::function<bool()>& probe, long server, bool withChildren) {
  Row row{.backend = name, .probes = n};
  const auto cpuAll = [&] { return cpuNow() + (withChildren ? childrenCpu() : 0); };
  const double server0 = processCpu(server);
  const double c0 = cpuAll();
  for (int i = 0; i < n; ++i) row.failures += probe() ? 0 : 1;
  row.cpu = (cpuAll() - c0) / n;
  row.server = (processCpu(server) - server0) / n;
  std::vector<double> wall;
  wall.reserve(n);
  for (int i = 0; i < n; ++i) {
    const auto w0 = std::chrono::steady_clock::now();
    (void)probe();
    wall.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - w0).count());
  }
  row.wall = median(wall);
  return row;
}

// The watch, a probe a second, for `seconds` with nothing changing: CPU per minute.
void measureIdle(Row& row, std::shared_ptr<observer::Probe> probe, int seconds, long server) {
  auto log = std::make_shared<Logger>(LogLevel::warn);
  TaskGroup tasks;
  std::stop_source stop;
  auto q = observer::watch(stop.get_token(), 1s, log, std::move(probe),
                           [&](std::stop_token c, std::function<void(std::stop_token)> fn) { tasks.spawn(c, fn); });
  // The first focus settles after a second; idle from then on.
  (void)q->takeUntil({}, Clock::now() + 5s);
  const auto c0 = otherThreadsCpu();
  const double s0 = processCpu(server);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto c1 = otherThreadsCpu();
  const double s1 = processCpu(server);
  stop.request_stop();
  tasks.joinAll();
  row.idleCpu = cpuBetween(c0, c1) * 60.0 / seconds;
  row.idleServer = (s1 - s0) / 1e3 * 60.0 / seconds;
}

// A thread that wakes on the same 1 s grid as the watch and does nothing else.
Row wakeFloorRow(const Run& run) {
  Row row{.backend = "(a wake a second)"};
  std::jthread waker([](std::stop_token ctx) {
    Ticker ticker(1s);
    while (ticker.wait(ctx)) {
    }
  });
  std::this_thread::sleep_for(1500ms);
  const auto c0 = otherThreadsCpu();
  std::this_thread::sleep_for(std::chrono::seconds(run.idleSeconds));
  row.idleCpu = cpuBetween(c0, otherThreadsCpu()) * 60.0 / run.idleSeconds;
  return row;
}

// A source's row once it sees the window titled `title` in front.
Row backend(const std::string& name, std::shared_ptr<native::FrontSource> source, const std::string& title,
            const Run& run, long server) {
  auto probe = std::make_shared<observer::SourceProbe>(source);
  if (!test::eventually(
          [&] {
            auto f = probe->front({});
            return f && f->title == title;
          },
          20s)) {
    auto f = probe->front({});
    return Row{.backend = name, .skipped = "never saw the window: " + (f ? f->app + " " + f->title : f.error().text)};
  }
  auto first = probe->front({});
  std::printf("%-16s front: app=\"%s\" bundleId=\"%s\" title=\"%s\"\n", name.c_str(), first->app.c_str(),
              first->bundleId.c_str(), first->title.c_str());
  for (int i = 0; i < 50; ++i) (void)probe->front({});  // warm
  Row row = measureProbes(name, run.probes, [&] { return probe->front({}).has_value(); }, server, false);
  measureIdle(row, probe, run.idleSeconds, server);
  return row;
}

std::string out(const std::string& program, const std::vector<std::string>& args) {
  auto r = runChecked(program, args, {});
  return r ? r->out : std::string();
}

constexpr const char* kTitle = "bench: ~/src";

Row xpropRow(int m) {
  return measureProbes("two xprop runs", m, [] {
    const std::string root = out("xprop", {"-root", "_NET_ACTIVE_WINDOW"});
    const std::string id = root.substr(root.rfind(' ') + 1, std::string::npos);
    return !out("xprop", {"-id", id.substr(0, id.find('\n')), "_NET_WM_PID", "WM_CLASS", "_NET_WM_NAME", "WM_NAME"}).empty();
  }, xServerPid(), true);
}

// X11 asked at each probe, X11 told of changes, and the same reading by two xprop runs,
// with an xterm in front of all three.
std::vector<Row> x11Rows(const Run& run) {
  if (std::getenv("DISPLAY") == nullptr) {
    return {Row{.backend = "X11 (polling)", .skipped = "no DISPLAY: run inside scripts/with-session.sh"},
            Row{.backend = "X11 (events)", .skipped = "no DISPLAY"}};
  }
  std::jthread xterm([](std::stop_token ctx) { runProcess("xterm", {"-name", "lumetra-bench", "-T", kTitle}, ctx); });
  const std::string window = out("xdotool", {"search", "--sync", "--classname", "^lumetra-bench$"});
  for (int i = 0; i < 20 && !window.empty(); ++i) {
    runProcess("xdotool", {"windowactivate", "--sync", window.substr(0, window.find('\n'))}, {}, {.limit = 1000ms});
    if (out("xdotool", {"getactivewindow"}) == window) break;
    std::this_thread::sleep_for(50ms);
  }
  auto log = std::make_shared<Logger>(LogLevel::warn);
  std::vector<Row> rows;
  rows.push_back(backend("X11 (polling)", std::make_shared<native::X11Front>(log), kTitle, run, xServerPid()));
  rows.push_back(backend("X11 (events)", std::make_shared<native::X11Events>(log), kTitle, run, xServerPid()));
  rows.push_back(run.xprops > 0 ? xpropRow(run.xprops) : Row{.backend = "two xprop runs", .skipped = "not asked for"});
  return rows;
}

Row wlrootsRow(const Run& run) {
  if (!test::Sway::available()) return Row{.backend = "wlroots", .skipped = "needs sway and foot, as root"};
  test::Sway sway;
  if (!sway.start()) return Row{.backend = "wlroots", .skipped = "sway didn't start"};
  sway.open("lumetra-bench", kTitle);
  if (!test::eventually([&] { return sway.has("lumetra-bench"); }, 20s) || !sway.focus("lumetra-bench")) {
    return Row{.backend = "wlroots", .skipped = "the foot window didn't appear"};
  }
  setenv("WAYLAND_DISPLAY", sway.socket().c_str(), 1);
  Row row = backend("wlroots", std::make_shared<native::WlrootsFront>(std::make_shared<Logger>(LogLevel::warn)), kTitle,
                    run, pidOf("sway"));
  unsetenv("WAYLAND_DISPLAY");
  return row;
}

#ifdef LUMETRA_TEST_DESKTOPS
// The desktop's source and the desktop itself read the session bus and the data folders
// from the environment.
void useSession(const std::string& bus, const std::string& dataHome, const std::string& runtime) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

Row gnomeRow(const Run& run) {
  const std::string name = "GNOME Shell";
  if (!test::Gnome::available()) return Row{.backend = name, .skipped = "GNOME Shell isn't installed"};
  test::Gnome desktop;
  useSession(desktop.busAddress(), desktop.dataHome().string(), desktop.runDir().string());
  if (!desktop.prepare({}) || !desktop.start()) return Row{.backend = name, .skipped = "GNOME Shell didn't start"};
  auto window = desktop.window("lumetra-bench", kTitle, false);
  std::shared_ptr<native::FrontSource> source = native::gnomeSource(std::make_shared<Logger>(LogLevel::warn));
  test::eventually([&] { return desktop.activate(kTitle); }, 20s);
  Row row = backend(name, source, kTitle, run, pidOf("gnome-shell"));
  return row;
}

Row kwinRow(const Run& run) {
  const std::string name = "KWin";
  if (!test::KWin::available()) return Row{.backend = name, .skipped = "KWin isn't installed"};
  test::KWin desktop;
  useSession(desktop.busAddress(), (desktop.runDir().parent_path() / "data").string(), desktop.runDir().string());
  if (!desktop.start()) return Row{.backend = name, .skipped = "KWin didn't start"};
  auto window = desktop.window("lumetra-bench", kTitle);
  std::shared_ptr<native::FrontSource> source = native::kwinSource(std::make_shared<Logger>(LogLevel::warn));
  test::eventually([&] { return source->trusted() && desktop.activate(kTitle); }, 20s);
  return backend(name, source, kTitle, run, pidOf("kwin_wayland"));
}
#else
Row gnomeRow(const Run&) { return Row{.backend = "GNOME Shell", .skipped = "built without the desktops' test helpers (GTK3)"}; }
Row kwinRow(const Run&) { return Row{.backend = "KWin", .skipped = "built without the desktops' test helpers (GTK3)"}; }
#endif

}  // namespace

int main(int argc, char** argv) {
  const Run run{argc > 1 ? std::atoi(argv[1]) : 20000, argc > 2 ? std::atoi(argv[2]) : 20,
                argc > 3 ? std::atoi(argv[3]) : 200};
  std::vector<Row> rows{wakeFloorRow(run)};
  std::vector<Row> x11 = x11Rows(run);
  const Row xprop = x11.back();
  rows.insert(rows.end(), x11.begin(), x11.end() - 1);
  rows.push_back(wlrootsRow(run));
  rows.push_back(gnomeRow(run));
  rows.push_back(kwinRow(run));
  rows.push_back(xprop);

  std::printf("\n%-18s %7s %11s %11s %13s %14s %16s %8s\n", "backend", "probes", "cpu µs/avg", "wall µs/med",
              "server µs/avg", "idle ms/min", "server ms/min", "failed");
  for (const Row& r : rows) {
    if (!r.skipped.empty()) {
      std::printf("%-18s not measured: %s\n", r.backend.c_str(), r.skipped.c_str());
    } else if (r.probes == 0) {  // the floor: no probes, no server
      std::printf("%-18s %7s %11s %11s %13s %14.3f %16s %8s\n", r.backend.c_str(), "-", "-", "-", "-", r.idleCpu, "-",
                  "-");
    } else {
      std::printf("%-18s %7d %11.2f %11.2f %13.2f %14.3f %16.3f %8d\n", r.backend.c_str(), r.probes, r.cpu, r.wall,
                  r.server, r.idleCpu, r.idleServer, r.failures);
    }
  }
  return 0;
}
