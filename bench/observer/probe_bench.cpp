// observer_probe_bench [probes [xprop probes]]: the median CPU and wall time of one X11 probe, and of
// the same reading done as a script would (xprop for the root's _NET_ACTIVE_WINDOW,
// then xprop for that window's pid, class and names), with an xterm in front. CPU is
// this process's own, plus its children's for the xprop runs; the X server's share is
// shown apart.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "native/linux/x11_front.h"

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

double cpuNow(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;  // µs
}

double childrenCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// The X server's CPU time so far (µs), found through its lock file.
double serverCpu() {
  const char* d = std::getenv("DISPLAY");
  if (d == nullptr || d[0] != ':') return 0;
  std::ifstream lock(std::string("/tmp/.X") + std::to_string(std::atoi(d + 1)) + "-lock");
  long pid = 0;
  lock >> pid;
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
  double cpu, wall, server;  // µs per probe: median CPU, median wall, mean server CPU
};

template <class Probe>
Figures measure(int n, Probe probe, bool withChildren) {
  std::vector<double> cpu, wall;
  cpu.reserve(n);
  wall.reserve(n);
  const double server0 = serverCpu();
  for (int i = 0; i < n; ++i) {
    const double c0 = cpuNow(CLOCK_PROCESS_CPUTIME_ID) + (withChildren ? childrenCpu() : 0);
    const auto w0 = std::chrono::steady_clock::now();
    probe();
    const auto w1 = std::chrono::steady_clock::now();
    const double c1 = cpuNow(CLOCK_PROCESS_CPUTIME_ID) + (withChildren ? childrenCpu() : 0);
    cpu.push_back(c1 - c0);
    wall.push_back(std::chrono::duration<double, std::micro>(w1 - w0).count());
  }
  return {median(cpu), median(wall), (serverCpu() - server0) / n};
}

std::string out(const std::string& program, const std::vector<std::string>& args) {
  auto r = runChecked(program, args, {});
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), r.error().text.c_str());
    std::exit(1);
  }
  return r->out;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "needs an X server: run inside scripts/with-session.sh\n");
    return 1;
  }
  std::jthread xterm([](std::stop_token ctx) { runProcess("xterm", {"-name", "lumetra-bench", "-T", "bench: ~/src"}, ctx); });
  const std::string window = out("xdotool", {"search", "--sync", "--classname", "^lumetra-bench$"});
  for (int i = 0; i < 20; ++i) {
    runProcess("xdotool", {"windowactivate", "--sync", window.substr(0, window.find('\n'))}, {}, {.limit = 1000ms});
    if (out("xdotool", {"getactivewindow"}) == window) break;
    std::this_thread::sleep_for(50ms);
  }

  auto log = std::make_shared<Logger>(LogLevel::warn);
  native::X11Front probe(log);
  auto first = probe.front({});
  if (!first) {
    std::fprintf(stderr, "probe failed: %s\n", first.error().text.c_str());
    return 1;
  }
  if (!*first) {
    std::fprintf(stderr, "no active window\n");
    return 1;
  }
  std::printf("front: app=\"%s\" id=\"%s\" title=\"%s\"\n", (*first)->appName.c_str(), (*first)->appId.c_str(),
              (*first)->title.c_str());
  for (int i = 0; i < 50; ++i) (void)probe.front({});  // warm

  int failures = 0;
  const Figures x11 = measure(n, [&] { failures += probe.front({}) ? 0 : 1; }, false);

  const int m = argc > 2 ? std::atoi(argv[2]) : 1000;
  const Figures xprop = m == 0 ? Figures{} : measure(m, [] {
    const std::string root = out("xprop", {"-root", "_NET_ACTIVE_WINDOW"});
    const std::string id = root.substr(root.rfind(' ') + 1, std::string::npos);
    out("xprop", {"-id", id.substr(0, id.find('\n')), "_NET_WM_PID", "WM_CLASS", "_NET_WM_NAME", "WM_NAME"});
  }, true);

  std::printf("%-28s %8s %12s %12s %16s\n", "probe", "count", "cpu µs/med", "wall µs/med", "X server µs/avg");
  std::printf("%-28s %8d %12.1f %12.1f %16.1f\n", "X11 (one connection)", n, x11.cpu, x11.wall, x11.server);
  std::printf("%-28s %8d %12.1f %12.1f %16.1f\n", "two xprop runs", m, xprop.cpu, xprop.wall, xprop.server);
  if (m == 0) return 0;
  std::printf("cpu ratio xprop/X11: %.0f   wall ratio: %.0f   failed X11 probes: %d\n", xprop.cpu / x11.cpu,
              xprop.wall / x11.wall, failures);
  return 0;
}
