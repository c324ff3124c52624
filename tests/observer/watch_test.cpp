#include "observer/watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tasks.h"
#include "support/eventually.h"
#include "support/log_lines.h"

using namespace lumetra;
using namespace std::chrono_literals;
using lumetra::test::eventually;
using lumetra::test::LogLines;

namespace {

Focus F(std::string app) {
  Focus f;
  f.app = std::move(app);
  f.bundleId = "id." + f.app;
  return f;
}

// Answers with the scripted steps in turn (the last one over and over) and records when
// each probe ran.
class ScriptedProbe final : public observer::Probe {
 public:
  explicit ScriptedProbe(std::vector<Result<Focus>> steps, Clock::duration slowCall = {}, std::size_t slowIndex = -1)
      : steps_(std::move(steps)), slow_(slowCall), slowIndex_(slowIndex) {}

  Result<Focus> front(std::stop_token ctx) override {
    std::size_t i;
    {
      std::lock_guard lock(mu_);
      i = starts_.size();
      starts_.push_back(Clock::now());
    }
    if (i == slowIndex_) sleepFor(ctx, slow_);
    std::lock_guard lock(mu_);
    ends_.push_back(std::chrono::system_clock::now());
    endsSteady_.push_back(Clock::now());
    return steps_[std::min(i, steps_.size() - 1)];
  }

  std::size_t calls() const {
    std::lock_guard lock(mu_);
    return starts_.size();
  }
  std::vector<Clock::time_point> starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  SysTime end(std::size_t i) const {
    std::lock_guard lock(mu_);
    return ends_.at(i);
  }
  Clock::time_point endSteady(std::size_t i) const {
    std::lock_guard lock(mu_);
    return endsSteady_.at(i);
  }

 private:
  std::vector<Result<Focus>> steps_;
  Clock::duration slow_;
  std::size_t slowIndex_;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> starts_;
  std::vector<SysTime> ends_;
  std::vector<Clock::time_point> endsSteady_;
};

// A probe over a source that is told of changes: the test sets what is in front, and
// the probe counts the changes and its readings.
class ToldProbe final : public observer::Probe {
 public:
  void set(Focus f) {
    std::lock_guard lock(mu_);
    focus_ = std::move(f);
    ++changes_;
    cv_.notify_all();
  }
  Result<Focus> front(std::stop_token) override {
    std::lock_guard lock(mu_);
    ++reads_;
    return focus_;
  }
  std::optional<std::uint64_t> changes() const override {
    std::lock_guard lock(mu_);
    return changes_;
  }
  void waitChange(std::stop_token ctx, std::uint64_t seen, Clock::time_point until) override {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, ctx, until, [&] { return changes_ != seen; });
  }
  std::size_t reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Focus focus_;
  std::uint64_t changes_ = 0;
  std::size_t reads_ = 0;
};

observer::Spawn spawnIn(TaskGroup& tasks) {
  return [&tasks](std::stop_token ctx, std::function<void(std::stop_token)> fn) { tasks.spawn(ctx, std::move(fn)); };
}

TEST(Watch, OneEmissionForASteadyFocusStampedWithTheFirstProbe) {
  LogLines log;
  TaskGroup tasks;
  std::stop_source stop;
  auto probe = std::make_shared<ScriptedProbe>(std::vector<Result<Focus>>{F("A")});
  auto q = observer::watch(stop.get_token(), 10ms, log.logger(), probe, spawnIn(tasks));
  ASSERT_EQ(q->capacity(), 0u);

  auto first = q->takeUntil({}, Clock::now() + 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->app, "A");
  EXPECT_GE(first->at, probe->end(0));
  EXPECT_LE(first->at, probe->end(1));
  // Nothing more while the focus stays, though probing goes on.
  const std::size_t before = probe->calls();
  ASSERT_TRUE(eventually([&] { return probe->calls() >= before + 3; }));
  WaitEnd why;
  EXPECT_FALSE(q->takeUntil({}, Clock::now() + 50ms, &why));
  EXPECT_EQ(why, WaitEnd::deadline);

  stop.request_stop();
  tasks.joinAll();
  EXPECT_TRUE(q->closed());
  EXPECT_EQ(log.count("probe failed"), 0u);
}

TEST(Watch, TheFirstProbeRunsAtOnceNotAfterAPeriod) {
  LogLines log;
  TaskGroup tasks;
  std::stop_source stop;
  auto probe = std::make_shared<ScriptedProbe>(std::vector<Result<Focus>>{F("A")});
  auto q = observer::watch(stop.get_token(), 1h, log.logger(), probe, spawnIn(tasks));
  EXPECT_TRUE(eventually([&] { return probe->calls() >= 1; }, 5s));
  stop.request_stop();
  tasks.joinAll();
}

TEST(Watch, AFailedProbeIsLoggedAndLeavesThePendingFocus) {
  LogLines log;
  TaskGroup tasks;
  std::stop_source stop;
  auto probe = std::make_shared<ScriptedProbe>(
      std::vector<Result<Focus>>{fail("observer: no front app in lsappinfo output"), F("A"),
                                 fail("exit status 1"), F("A")});
  auto q = observer::watch(stop.get_token(), 5ms, log.logger(), probe, spawnIn(tasks));
  auto got = q->takeUntil({}, Clock::now() + 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->app, "A");
  // Stamped with the probe that first saw it (the second), across the failure between.
  EXPECT_GE(got->at, probe->end(1));
  EXPECT_LE(got->at, probe->end(2));
  stop.request_stop();
  tasks.joinAll();
  EXPECT_EQ(log.count("level=DEBUG msg=\"observer: probe failed\" err=\"observer: no front app in lsappinfo output\""), 1u);
  EXPECT_EQ(log.count("level=DEBUG msg=\"observer: probe failed\" err=\"exit status 1\""), 1u);
}

TEST(Watch, AConsumerThatStopsReadingHoldsTheTaskUntilTheEnd) {
  LogLines log;
  TaskGroup tasks;
  std::stop_source stop;
  auto probe = std::make_shared<ScriptedProbe>(std::vector<Result<Focus>>{F("A"), F("A"), F("B"), F("B"), F("C")});
  auto q = observer::watch(stop.get_token(), 2ms, log.logger(), probe, spawnIn(tasks));
  auto a = q->takeUntil({}, Clock::now() + 5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->app, "A");
  // B settles on the fourth probe; the task then waits in the hand-over.
  ASSERT_TRUE(eventually([&] { return probe->calls() >= 4; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(probe->calls(), 4u);
  EXPECT_FALSE(q->closed());

  stop.request_stop();
  tasks.joinAll();
  EXPECT_TRUE(q->closed());
  WaitEnd why;
  EXPECT_FALSE(q->take({}, &why));
  EXPECT_EQ(why, WaitEnd::closed);
}

TEST(Watch, MissedTicksAreNotMadeUp) {
  LogLines log;
  TaskGroup tasks;
  std::stop_source stop;
  // The second probe takes ten periods.
  auto probe = std::make_shared<ScriptedProbe>(std::vector<Result<Focus>>{F("A")}, 200ms, 1);
  auto q = observer::watch(stop.get_token(), 20ms, log.logger(), probe, spawnIn(tasks));
  std::jthread consumer([q](std::stop_token ctx) {
    while (q->take(ctx)) {
    }
  });
  ASSERT_TRUE(eventually([&] { return probe->calls() >= 5; }));
  stop.request_stop();
  tasks.joinAll();
  const auto starts = probe->starts();
  const auto slowEnd = probe->endSteady(1);
  std::size_t soon = 0;
  for (auto t : starts) soon += (t >= slowEnd && t < slowEnd + 15ms) ? 1 : 0;
  // At most the one waiting tick and the next grid point: never a burst to catch up.
  EXPECT_LE(soon, 2u);
}

// Told of changes, the watch reads only to settle one: nothing while the focus stays, and
// a change is read on the next two ticks, stamped with the first, as polling would.
TEST(Watch, ASourceToldOfChangesIsReadOnlyWhenSomethingChanged) {
  LogLines log;
  TaskGroup tasks;
  std::stop_source stop;
  auto probe = std::make_shared<ToldProbe>();
  probe->set(F("A"));
  auto q = observer::watch(stop.get_token(), 20ms, log.logger(), probe, spawnIn(tasks));
  auto a = q->takeUntil({}, Clock::now() + 5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->app, "A");
  EXPECT_EQ(probe->reads(), 2u);

  std::this_thread::sleep_for(300ms);  // fifteen periods
  EXPECT_EQ(probe->reads(), 2u);

  const SysTime changed = std::chrono::system_clock::now();
  probe->set(F("B"));
  auto b = q->takeUntil({}, Clock::now() + 5s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->app, "B");
  EXPECT_GE(b->at, changed);
  EXPECT_EQ(probe->reads(), 4u);

  // A change that goes back before a tick reads it settles nothing.
  probe->set(F("C"));
  probe->set(F("B"));
  std::this_thread::sleep_for(100ms);
  WaitEnd why;
  EXPECT_FALSE(q->takeUntil({}, Clock::now() + 50ms, &why));
  EXPECT_EQ(why, WaitEnd::deadline);

  // Asleep, it still ends promptly with the context.
  const auto before = Clock::now();
  stop.request_stop();
  tasks.joinAll();
  EXPECT_LT(Clock::now() - before, 2s);
  EXPECT_TRUE(q->closed());
}

// With a period of an hour, only the immediate first probe can run.
TEST(Watch, ProbesAtOnceAndEndsPromptlyWithTheContext) {
  LogLines log;
  TaskGroup tasks;
  std::stop_source stop;
  auto probe = std::make_shared<ScriptedProbe>(std::vector<Result<Focus>>{F("A")});
  auto q = observer::watch(stop.get_token(), 1h, log.logger(), probe, spawnIn(tasks));
  ASSERT_TRUE(eventually([&] { return probe->calls() >= 1; }));
  const auto before = Clock::now();
  stop.request_stop();
  tasks.joinAll();
  EXPECT_LT(Clock::now() - before, 2s);
  EXPECT_TRUE(q->closed());
  EXPECT_EQ(probe->calls(), 1u);
}

}  // namespace
