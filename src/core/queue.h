#pragma once
// A closable queue between tasks, with a capacity:
//   0   a hand-over: put waits until a taker has the item;
//   n   put waits while n items are queued; tryPut drops instead of waiting
//       (capacity 1 with tryPut is a wake-up signal that never piles up).
// Every wait ends on the context's end, and takeUntil also on a deadline.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/context.h"

namespace lumetra {

enum class WaitEnd { item, deadline, closed, cancelled };

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : cap_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // True once the item is queued (capacity 0: once a taker has it). False when the
  // queue is closed or the context ended first; the item is then dropped.
  bool put(T item, std::stop_token ctx) {
    std::unique_lock lock(mu_);
    if (cap_ > 0) {
      if (!cv_.wait(lock, ctx, [&] { return closed_ || items_.size() < cap_; })) return false;
      if (closed_) return false;
      items_.emplace_back(next_++, std::move(item));
      cv_.notify_all();
      return true;
    }
    if (closed_) return false;
    const std::uint64_t ticket = next_++;
    items_.emplace_back(ticket, std::move(item));
    cv_.notify_all();
    cv_.wait(lock, ctx, [&] { return closed_ || taken_ > ticket; });
    if (taken_ > ticket) return true;
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == ticket) {
        items_.erase(it);
        break;
      }
    }
    return false;
  }

  // Never waits. False when the queue is full or closed (capacity 0: unless a taker
  // is waiting right now).
  bool tryPut(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    const std::size_t room = cap_ > 0 ? cap_ : takers_;
    if (items_.size() >= room) return false;
    items_.emplace_back(next_++, std::move(item));
    cv_.notify_all();
    return true;
  }

  std::optional<T> take(std::stop_token ctx, WaitEnd* why = nullptr) {
    return takeUntil(ctx, Clock::time_point::max(), why);
  }

  // The oldest item, waiting for one until the deadline. Items still queued when the
  // queue is closed are handed out before it reports closed.
  std::optional<T> takeUntil(std::stop_token ctx, Clock::time_point deadline, WaitEnd* why = nullptr) {
    std::unique_lock lock(mu_);
    ++takers_;
    auto ready = [&] { return closed_ || !items_.empty(); };
    if (deadline == Clock::time_point::max()) {
      cv_.wait(lock, ctx, ready);
    } else {
      cv_.wait_until(lock, ctx, deadline, ready);
    }
    --takers_;
    if (!items_.empty() && !ctx.stop_requested()) {
      T item = std::move(items_.front().second);
      taken_ = items_.front().first + 1;
      items_.pop_front();
      cv_.notify_all();
      if (why) *why = WaitEnd::item;
      return item;
    }
    if (why) *why = ctx.stop_requested() ? WaitEnd::cancelled : closed_ ? WaitEnd::closed : WaitEnd::deadline;
    return std::nullopt;
  }

  // Puts and takes fail from now on; queued items can still be taken.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t capacity() const { return cap_; }

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::pair<std::uint64_t, T>> items_;
  std::uint64_t next_ = 0;   // ticket of the next item put
  std::uint64_t taken_ = 0;  // one past the ticket of the latest item taken
  std::size_t takers_ = 0;   // takers waiting now
  bool closed_ = false;
};

}  // namespace lumetra
