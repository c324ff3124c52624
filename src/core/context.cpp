#include "core/context.h"

namespace lumetra {

ChildContext::ChildContext(std::stop_token parent) {
  if (parent.stop_possible()) link_.emplace(parent, Forward{&source_});
}

bool sleepUntil(std::stop_token ctx, Clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // wait_until with a stop token wakes on a stop request; the predicate never turns true.
  cv.wait_until(lock, ctx, deadline, [] { return false; });
  return !ctx.stop_requested();
}

}  // namespace lumetra
