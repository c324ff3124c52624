#pragma once
// A time limit for a blocking GLib call: the call is given a cancellable that a watch
// cancels once the wait runs out, so a service that never answers (a wedged daemon, a
// calendar backend that hangs, an unlock prompt nobody answers) can't hold the caller
// for ever.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "native/linux/glib_ptr.h"

namespace lumetra::native {

class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds wait);
  ~CallDeadline();  // ends the watch
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // For the call, and for every call made before ranOut() under the same limit.
  GCancellable* cancellable() const { return cancellable_.get(); }
  // Once the call has returned: ends the watch; true when the wait ran out and it
  // cancelled the call.
  bool ranOut();

 private:
  GObjectPtr<GCancellable> cancellable_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool ranOut_ = false;  // written by the watch, read once it has been joined
  std::jthread watch_;
};

}  // namespace lumetra::native
