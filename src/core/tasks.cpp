#include "core/tasks.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>

namespace lumetra {

void TaskGroup::spawn(std::stop_token ctx, std::function<void(std::stop_token)> fn, const char* name) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto cur = it++;
      if (cur->done->load()) finished.splice(finished.end(), tasks_, cur);
    }
    tasks_.push_back(Task{std::thread([ctx, fn = std::move(fn), done, name] {
                            if (name != nullptr) {
                              const std::string cut(name, strnlen(name, 15));
                              pthread_setname_np(pthread_self(), cut.c_str());
                            }
                            fn(ctx);
                            done->store(true);
                          }),
                          done});
  }
  for (auto& t : finished) t.thread.join();
}

void TaskGroup::joinAll() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (auto& t : all) {
      if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id()) t.thread.join();
      else if (t.thread.joinable()) t.thread.detach();
    }
  }
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

}  // namespace lumetra
