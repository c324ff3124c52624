#pragma once
// Waiting in a test for what another thread does: bounded, looking every millisecond.
#include <chrono>
#include <functional>
#include <thread>

namespace lumetra::test {

// True as soon as `condition` holds; false when it still doesn't after `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace lumetra::test
