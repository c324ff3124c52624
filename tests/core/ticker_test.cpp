#include "core/ticker.h"

#include <gtest/gtest.h>

#include <thread>

using namespace lumetra;
using namespace std::chrono_literals;

TEST(Ticker, MissedTicksAreNotMadeUp) {
  const auto start = Clock::now();
  Ticker t(10ms, start);
  // Busy for five periods: one tick waits, the others are lost.
  const auto later = start + 55ms;
  EXPECT_LT(t.deadline(), later);
  t.consume(later);
  EXPECT_EQ(t.deadline(), start + 60ms);
  EXPECT_GT(t.deadline(), later);
}

TEST(Ticker, WaitEndsWithTheContext) {
  Ticker t(10s);
  std::stop_source stop;
  std::jthread canceller([&](std::stop_token) {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto before = Clock::now();
  EXPECT_FALSE(t.wait(stop.get_token()));
  EXPECT_LT(Clock::now() - before, 5s);
}

TEST(Ticker, WaitTakesTicksOnTheGrid) {
  const auto start = Clock::now();
  Ticker t(15ms, start);
  ASSERT_TRUE(t.wait({}));
  ASSERT_TRUE(t.wait({}));
  EXPECT_GE(Clock::now(), start + 30ms);
}

TEST(Timer, FiresOnceAndCanBeSetAgain) {
  Timer timer(10ms);
  EXPECT_TRUE(timer.wait({}));
  timer.reset(10s);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(timer.wait(stop.get_token()));
}
