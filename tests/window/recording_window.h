#pragma once
// A WindowShell that records what the application asks of it.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/window_shell.h"

namespace lumetra::test {

class RecordingWindow : public WindowShell {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
  }
  void show() override {
    std::lock_guard lock(mu_);
    ++shows_;
  }
  void setTitle(const std::string& title) override {
    std::lock_guard lock(mu_);
    titles_.push_back(title);
  }
  void setSize(int, int) override {}
  void center() override {}
  Result<std::string> dialog(std::string_view, const std::string&, const std::string&,
                             const std::vector<std::string>& buttons) override {
    return buttons.empty() ? std::string("OK") : buttons.front();
  }

  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (auto& e : events()) names.push_back(e.first);
    return names;
  }
  std::vector<std::string> titles() const {
    std::lock_guard lock(mu_);
    return titles_;
  }
  int shows() const {
    std::lock_guard lock(mu_);
    return shows_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::string> titles_;
  int shows_ = 0;
};

}  // namespace lumetra::test
