// observer_desktop_bench [probes [idle seconds]]: what the GNOME Shell and KWin sources cost
// this process, each against its real desktop started here headless (as the tests do):
// the mean CPU and median wall time of one reading (front()), and the CPU of an idle minute of
// the watch (one reading a second while nothing changes, the source's own thread listening
// to the desktop), measured over the idle seconds given and scaled to a minute. The
// desktop's own share (the Shell running the extension, KWin running the script) is not
// this process's and is not counted.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktops/gnome_session.h"
#include "desktops/kwin_session.h"
#include "native/linux/desktop_sources.h"

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;  // µs
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Row {
  std::string name;
  double cpu = 0, wall = 0, idleMinute = 0;  // µs
  bool ok = false;
};

Row measure(const std::string& name, native::FrontSource& source, const std::string& title, int n, int idleSeconds) {
  Row r{name};
  if (!test::eventually(
          [&] {
            auto f = source.front({});
            return f && *f && (*f)->title == title;
          },
          20s)) {
    std::fprintf(stderr, "%s: the source never saw the window\n", name.c_str());
    return r;
  }
  for (int i = 0; i < 100; ++i) (void)source.front({});  // warm
  // The process's CPU clock costs more to read than a reading does: it is read around the
  // whole run, and the wall clock around each reading.
  std::vector<double> wall;
  wall.reserve(n);
  const double before = cpuNow();
  for (int i = 0; i < n; ++i) (void)source.front({});
  r.cpu = (cpuNow() - before) / n;
  for (int i = 0; i < n; ++i) {
    const auto w0 = std::chrono::steady_clock::now();
    (void)source.front({});
    const auto w1 = std::chrono::steady_clock::now();
    wall.push_back(std::chrono::duration<double, std::micro>(w1 - w0).count());
  }
  r.wall = median(wall);
  const double c0 = cpuNow();
  for (int s = 0; s < idleSeconds; ++s) {
    std::this_thread::sleep_for(1s);
    (void)source.front({});
  }
  r.idleMinute = (cpuNow() - c0) * 60.0 / idleSeconds;
  r.ok = true;
  return r;
}

// The source and the desktop read the session bus and the data folders from the environment.
void useSession(const std::string& bus, const std::string& dataHome, const std::string& runtime) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

Row gnome(int n, int idleSeconds, const std::shared_ptr<Logger>& log) {
  test::Gnome desktop;
  useSession(desktop.busAddress(), desktop.dataHome().string(), desktop.runDir().string());
  if (!desktop.prepare({}) || !desktop.start()) {
    std::fprintf(stderr, "GNOME Shell didn't start\n");
    return {"GNOME Shell"};
  }
  auto window = desktop.window("lumetra-bench", "bench: ~/src", false);
  auto source = native::gnomeSource(log);
  test::eventually([&] { return desktop.activate("bench: ~/src"); }, 20s);
  Row r = measure("GNOME Shell (extension)", *source, "bench: ~/src", n, idleSeconds);
  source.reset();
  return r;
}

Row kwin(int n, int idleSeconds, const std::shared_ptr<Logger>& log) {
  test::KWin desktop;
  useSession(desktop.busAddress(), (desktop.runDir().parent_path() / "data").string(), desktop.runDir().string());
  if (!desktop.start()) {
    std::fprintf(stderr, "KWin didn't start\n");
    return {"KWin"};
  }
  auto window = desktop.window("lumetra-bench", "bench: ~/src");
  auto source = native::kwinSource(log);
  test::eventually([&] { return desktop.activate("bench: ~/src") && source->trusted(); }, 20s);
  Row r = measure("KWin (script)", *source, "bench: ~/src", n, idleSeconds);
  source.reset();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 20;
  auto log = std::make_shared<Logger>(LogLevel::warn);
  std::vector<Row> rows;
  if (test::Gnome::available()) rows.push_back(gnome(n, idleSeconds, log));
  if (test::KWin::available()) rows.push_back(kwin(n, idleSeconds, log));
  std::printf("%-26s %8s %12s %12s %18s\n", "source", "probes", "cpu µs/avg", "wall µs/med", "idle minute cpu µs");
  for (const Row& r : rows) {
    if (!r.ok) {
      std::printf("%-26s failed\n", r.name.c_str());
      continue;
    }
    std::printf("%-26s %8d %12.2f %12.2f %18.0f\n", r.name.c_str(), n, r.cpu, r.wall, r.idleMinute);
  }
  return 0;
}
