#pragma once
// A window shell that records what the application asked of it.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shell/window_shell.h"

namespace lumetra::test {

class FakeWindow : public WindowShell {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  struct Dialog {
    std::string type, title, message;
    std::vector<std::string> buttons;
  };

  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), payload});
  }
  void show() override {
    std::lock_guard lock(mu_);
    ++shows_;
  }
  void setTitle(const std::string& title) override {
    std::lock_guard lock(mu_);
    title_ = title;
  }
  void setSize(int w, int h) override {
    std::lock_guard lock(mu_);
    sizes_.emplace_back(w, h);
  }
  void center() override {
    std::lock_guard lock(mu_);
    ++centers_;
  }
  RecordedFrame frame() const override {
    std::lock_guard lock(mu_);
    return frame_;
  }
  RecordedFrame waitFrame(std::stop_token ctx, std::int32_t seen) const override {
    std::unique_lock lock(mu_);
    ++frameWaiters_;
    frameRecorded_.wait(lock, ctx, [&] { return frame_.counter != seen; });
    --frameWaiters_;
    return frame_;
  }
  void setFrame(const Frame& frame) override {
    std::lock_guard lock(mu_);
    frameSets_.push_back(frame);
  }
  void watchFrame() override {
    std::lock_guard lock(mu_);
    ++frameWatches_;
  }
  Result<void> setCookie(const std::string& origin, const std::string& name, const std::string& value) override {
    std::lock_guard lock(mu_);
    if (!cookieError_.empty()) return fail(cookieError_);
    cookies_.push_back({origin, name + "=" + value});
    cookieAt_ = events_.size();
    return {};
  }
  Result<std::string> dialog(std::string_view type, const std::string& title, const std::string& message,
                             const std::vector<std::string>& buttons) override {
    std::lock_guard lock(mu_);
    dialogs_.push_back({std::string(type), title, message, buttons});
    return answer_;
  }

  // A move or resize, recorded as the window records it.
  void recordFrame(double x, double y, double w, double h) {
    {
      std::lock_guard lock(mu_);
      frame_.frame = Frame{x, y, w, h};
      ++frame_.counter;
    }
    frameRecorded_.notify_all();
  }
  // How many wait in waitFrame now.
  int frameWaiters() const {
    std::lock_guard lock(mu_);
    return frameWaiters_;
  }
  std::vector<Frame> frameSets() const {
    std::lock_guard lock(mu_);
    return frameSets_;
  }
  int frameWatches() const {
    std::lock_guard lock(mu_);
    return frameWatches_;
  }

  // The cookie the window was given for `origin`, as "name=value"; empty when none.
  std::string cookie(std::string_view origin) const {
    std::lock_guard lock(mu_);
    for (const auto& c : cookies_) {
      if (c.first == origin) return c.second;
    }
    return {};
  }
  // How many events had been pushed when the last cookie was given.
  std::size_t eventsBeforeCookie() const {
    std::lock_guard lock(mu_);
    return cookieAt_;
  }
  void failCookiesWith(std::string error) {
    std::lock_guard lock(mu_);
    cookieError_ = std::move(error);
  }

  void answerDialogsWith(std::string label) {
    std::lock_guard lock(mu_);
    answer_ = std::move(label);
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> events(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<Dialog> dialogs() const {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  int shows() const {
    std::lock_guard lock(mu_);
    return shows_;
  }
  std::string title() const {
    std::lock_guard lock(mu_);
    return title_;
  }
  std::vector<std::pair<int, int>> sizes() const {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  int centers() const {
    std::lock_guard lock(mu_);
    return centers_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<Dialog> dialogs_;
  std::string answer_;
  std::vector<std::pair<std::string, std::string>> cookies_;  // origin, "name=value"
  std::string cookieError_;
  std::size_t cookieAt_ = 0;
  std::string title_;
  std::vector<std::pair<int, int>> sizes_;
  int shows_ = 0;
  RecordedFrame frame_;
  mutable std::condition_variable_any frameRecorded_;
  mutable int frameWaiters_ = 0;
  std::vector<Frame> frameSets_;
  int frameWatches_ = 0;
  int centers_ = 0;
};

}  // namespace lumetra::test
