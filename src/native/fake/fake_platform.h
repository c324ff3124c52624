#pragma once
// A scriptable platform for tests, one per test: every answer can be set and every call
// is counted. Defaults: titles trusted, nothing to set up, no front window seen and no
// advice, no window texts, calendar and location not yet asked, no events (and no
// reason), no Wi-Fi network.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native/platform.h"

namespace lumetra::fake {

// Held by a shared_ptr: the front-window source it gives holds it.
class FakePlatform final : public native::Platform, public std::enable_shared_from_this<FakePlatform> {
 public:
  // ---- Scripting ----
  void setTrusted(bool trusted);
  // The texts windowText gives (nothing: it fails with `why`).
  void setWindow(std::optional<native::WindowText> text, native::NoWindowText why = native::NoWindowText::noWindow);
  void setAdvice(std::string advice);
  // setUpTitles's answer; titlesNeedSetup is true while it isn't none.
  void setSetup(native::TitlesSetup setup);
  // The window in front; nullopt: the desktop can't be seen (each reading fails).
  void setFront(std::optional<native::FrontWindow> window);
  // No window in front (the desktop answers, with nothing active).
  void setNoFront();
  void setCalendarAccess(Access access);
  // Nothing: calendarEvents fails with `problem` (or "couldn't read events"); with a
  // text, `problem` is the note beside it.
  void setCalendarEvents(std::optional<std::string> json, std::optional<std::string> problem = std::nullopt);
  void setLocationAccess(Access access);
  void setWifi(std::optional<std::string> name);

  // ---- Counting ----
  int trustedCalls(bool prompt) const;  // titlesTrusted calls without / with the prompt
  int windowCalls() const;
  int setupCalls() const;
  int frontCalls() const;
  int calendarRequests() const;
  std::vector<std::pair<std::time_t, std::time_t>> calendarRanges() const;  // of every calendarEvents
  int locationRequests() const;
  int locationAccessCalls() const;

  // ---- Platform ----
  bool titlesTrusted(bool prompt) override;
  native::WindowTextResult windowText(std::int32_t pid) override;
  std::string titlesAdvice() override;
  bool titlesNeedSetup() override;
  native::TitlesSetup setUpTitles() override;
  std::shared_ptr<native::FrontSource> frontSource(std::shared_ptr<Logger> log) override;
  Access calendarAccess() override;
  void requestCalendarAccess() override;
  Result<native::CalendarEvents> calendarEvents(std::time_t from, std::time_t to) override;
  Access locationAccess() override;
  void requestLocationAccess() override;
  std::string wifiName() override;

 private:
  class Source;
  Result<std::optional<native::FrontWindow>> front();

  mutable std::mutex mu_;
  bool trusted_ = true;
  int trustedCalls_[2] = {0, 0};
  std::optional<native::WindowText> window_;
  native::NoWindowText noWindow_ = native::NoWindowText::noWindow;
  int windowCalls_ = 0;
  std::string advice_;
  native::TitlesSetup setup_;
  int setupCalls_ = 0;
  bool seen_ = false;  // whether the desktop answers
  std::optional<native::FrontWindow> front_;
  int frontCalls_ = 0;
  Access calendar_ = Access::off;
  int calendarRequests_ = 0;
  std::optional<std::string> events_, calendarProblem_;
  std::vector<std::pair<std::time_t, std::time_t>> ranges_;
  Access location_ = Access::off;
  int locationRequests_ = 0;
  int locationCalls_ = 0;
  std::optional<std::string> wifi_;
};

}  // namespace lumetra::fake
