#include "native/linux/front_memory.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace lumetra;
using namespace std::chrono_literals;
using native::FrontMemory;
using native::FrontWindow;

namespace {

FrontWindow W(std::string title) { return FrontWindow{.appId = "org.example.Editor", .appName = "Editor", .title = std::move(title)}; }

// Only what changes what a reader gets is counted: the same window again, or the same
// loss again, wakes nobody.
TEST(FrontMemory, CountsOnlyRealChanges) {
  FrontMemory m;
  struct Step {
    std::function<void()> act;
    std::uint64_t count;
  } steps[] = {
      {[&] { m.set(W("a")); }, 1},        {[&] { m.set(W("a")); }, 1},
      {[&] { m.set(W("b")); }, 2},        {[&] { m.set(std::nullopt); }, 3},
      {[&] { m.set(std::nullopt); }, 3},  {[&] { m.lose("gone"); }, 4},
      {[&] { m.lose("gone"); }, 4},       {[&] { m.lose("still gone"); }, 5},
      {[&] { m.set(std::nullopt); }, 6},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].act();
    EXPECT_EQ(m.changes(), steps[i].count) << "step " << i;
  }
}

TEST(FrontMemory, AWaitEndsWithAChangeTheDeadlineOrTheContext) {
  FrontMemory m;
  m.set(W("a"));
  const std::uint64_t seen = m.changes();
  std::stop_source stop;

  // A count already passed: at once.
  auto t0 = Clock::now();
  m.waitChange(stop.get_token(), seen - 1, Clock::now() + 1h);
  EXPECT_LT(Clock::now() - t0, 1s);

  // A change from the desktop's thread.
  std::jthread desktop([&] {
    std::this_thread::sleep_for(50ms);
    m.set(W("b"));
  });
  t0 = Clock::now();
  m.waitChange(stop.get_token(), seen, Clock::now() + 1h);
  EXPECT_EQ(m.changes(), seen + 1);
  EXPECT_LT(Clock::now() - t0, 30s);
  desktop.join();

  // Nothing changes: the deadline.
  t0 = Clock::now();
  m.waitChange(stop.get_token(), m.changes(), Clock::now() + 50ms);
  EXPECT_GE(Clock::now() - t0, 50ms);

  // The context ends.
  std::jthread ender([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  t0 = Clock::now();
  m.waitChange(stop.get_token(), m.changes(), Clock::now() + 1h);
  EXPECT_LT(Clock::now() - t0, 30s);
}

}  // namespace
