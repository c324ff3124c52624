#pragma once
// A group of tasks (threads), each run with a context. Finished threads are reaped as
// new ones start; the group's destructor waits for all of them, so whoever owns it must
// end their context first (the program never does; tests do).
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace lumetra {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { joinAll(); }

  // `name` (15 bytes at most, else cut) is what tools like top and perf show for the
  // thread; without one it keeps the process's name.
  void spawn(std::stop_token ctx, std::function<void(std::stop_token)> fn, const char* name = nullptr);
  // Waits for every task started so far (and any they start meanwhile).
  void joinAll();
  std::size_t running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace lumetra
