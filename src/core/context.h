#pragma once
// Cancellation: a task's context is a std::stop_token. A default-constructed token
// is the background context that never ends.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace lumetra {

using Clock = std::chrono::steady_clock;

// A cancellable context derived from a parent: it ends when cancel() is called
// or when the parent ends, whichever comes first.
class ChildContext {
 public:
  explicit ChildContext(std::stop_token parent);
  ChildContext(const ChildContext&) = delete;
  ChildContext& operator=(const ChildContext&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void cancel() { source_.request_stop(); }

 private:
  struct Forward {
    std::stop_source* target;
    void operator()() const { target->request_stop(); }
  };
  std::stop_source source_;
  std::optional<std::stop_callback<Forward>> link_;
};

// Sleeps until the deadline or the end of the context. True when the deadline came,
// false when the context ended first.
bool sleepUntil(std::stop_token ctx, Clock::time_point deadline);
inline bool sleepFor(std::stop_token ctx, Clock::duration d) { return sleepUntil(ctx, Clock::now() + d); }

}  // namespace lumetra
