#pragma once
// A ticker on a fixed grid (start + k * period) that never queues missed ticks:
// however many ticks passed while its owner was busy, at most one is waiting.
// Its deadline can be used in a queue's takeUntil to wait for "a tick or an item".
#include <stop_token>

#include "core/context.h"

namespace lumetra {

class Ticker {
 public:
  explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now())
      : period_(period), next_(start + period) {}

  Clock::duration period() const { return period_; }
  // When the next tick is due (in the past when a missed tick is waiting).
  Clock::time_point deadline() const { return next_; }

  // Takes the waiting tick: the next one is the first grid point after now.
  void consume(Clock::time_point now = Clock::now()) {
    if (now < next_) return;
    const auto behind = (now - next_) / period_ + 1;
    next_ += behind * period_;
  }

  // Waits for the next tick and takes it. False when the context ended first.
  bool wait(std::stop_token ctx) {
    if (!sleepUntil(ctx, next_)) return false;
    consume();
    return true;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

// A one-shot timer that can be set again, as for "wait 60 s, then every 6 h".
class Timer {
 public:
  explicit Timer(Clock::duration d) : due_(Clock::now() + d) {}
  void reset(Clock::duration d) { due_ = Clock::now() + d; }
  Clock::time_point deadline() const { return due_; }
  // True when the timer fired, false when the context ended first.
  bool wait(std::stop_token ctx) const { return sleepUntil(ctx, due_); }

 private:
  Clock::time_point due_;
};

}  // namespace lumetra
