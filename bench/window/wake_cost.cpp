// What one timed wake-up of an idle thread costs in CPU on this machine: the floor under
// an idle program whose tasks tick every second or few.
//   wake_cost [WAKES] [PERIOD_MS]     (default 20 wakes, 1000 ms apart)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const int wakes = argc > 1 ? std::atoi(argv[1]) : 20;
  const int periodMs = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (wakes <= 0 || periodMs <= 0) return 2;
  const double before = cpuMs();
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < wakes; ++i) {
    next += std::chrono::milliseconds(periodMs);
    std::this_thread::sleep_until(next);
  }
  const double spent = cpuMs() - before;
  std::printf("%d wakes %d ms apart: %.1f ms CPU, %.3f ms a wake\n", wakes, periodMs, spent, spent / wakes);
  return 0;
}
