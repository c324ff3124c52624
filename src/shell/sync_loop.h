#pragma once
// The loop a sync runs: a pass at once, then one every period or on a kick, until the
// context ends; a console line only when a pass's outcome differs from the one before.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/queue.h"
#include "shell/app_handle.h"

namespace lumetra {

// A wake-up on the loop's queue of capacity 1: several before it wakes make one.
struct Wake {};

// What a pass came to: its console line (empty: nothing to say), at level "warn" or "info".
struct SyncOutcome {
  std::string line;
  bool warn = false;
};

class SyncLoop {
 public:
  // One pass; nullopt when it didn't run (the setting is off, access isn't granted), which
  // leaves the previous outcome as it was.
  using Pass = std::function<std::optional<SyncOutcome>(std::stop_token)>;
  // Called after each pass that ran, once its line, if any, is said.
  using Ran = std::function<void(const SyncOutcome&)>;

  explicit SyncLoop(AppHandle& app) : app_(app) {}
  SyncLoop(const SyncLoop&) = delete;
  SyncLoop& operator=(const SyncLoop&) = delete;

  // Runs `pass` until ctx ends and says each outcome that differs from the previous one
  // (which starts empty). A pass that the end of ctx cut short is no outcome: nothing is
  // said of it and `ran` isn't called. A tick missed while a pass runs isn't made up; one
  // that is due when a kick wakes the loop is served by the kick's pass.
  void run(std::stop_token ctx, std::chrono::milliseconds period, const Pass& pass, const Ran& ran = {});
  // Wakes the loop for a pass; never waits, and several kicks before it wakes make one
  // (false: one was already pending). A kick during a pass is served right after it.
  bool kick() { return kicks_.tryPut(Wake{}); }
  // Kicks not yet taken by the loop: 0 or 1.
  std::size_t pendingKicks() const { return kicks_.size(); }

 private:
  AppHandle& app_;
  Queue<Wake> kicks_{1};
};

}  // namespace lumetra
