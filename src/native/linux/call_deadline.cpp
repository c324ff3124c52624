#include "native/linux/call_deadline.h"

namespace lumetra::native {

CallDeadline::CallDeadline(std::chrono::milliseconds wait) : cancellable_(g_cancellable_new()) {
  watch_ = std::jthread([this, wait](std::stop_token returned) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, returned, wait, [] { return false; });
    if (!returned.stop_requested()) {
      ranOut_ = true;
      g_cancellable_cancel(cancellable_.get());
    }
  });
}

CallDeadline::~CallDeadline() { (void)ranOut(); }

bool CallDeadline::ranOut() {
  if (watch_.joinable()) {
    watch_.request_stop();
    watch_.join();
  }
  return ranOut_;
}

}  // namespace lumetra::native
