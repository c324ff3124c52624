#include "native/fake/fake_platform.h"

namespace lumetra::fake {

// The front-window source the fake gives: it answers with the window set, or fails while
// none is; trusted as the platform is.
class FakePlatform::Source final : public native::FrontSource {
 public:
  explicit Source(std::shared_ptr<FakePlatform> platform) : platform_(std::move(platform)) {}
  Result<std::optional<native::FrontWindow>> front(std::stop_token) override { return platform_->front(); }
  bool trusted() override { return platform_->titlesTrusted(false); }
  std::string name() const override { return "fake"; }

 private:
  std::shared_ptr<FakePlatform> platform_;
};

void FakePlatform::setTrusted(bool trusted) {
  std::lock_guard lock(mu_);
  trusted_ = trusted;
}

void FakePlatform::setWindow(std::optional<native::WindowText> text, native::NoWindowText why) {
  std::lock_guard lock(mu_);
  window_ = std::move(text);
  noWindow_ = why;
}

void FakePlatform::setAdvice(std::string advice) {
  std::lock_guard lock(mu_);
  advice_ = std::move(advice);
}

void FakePlatform::setSetup(native::TitlesSetup setup) {
  std::lock_guard lock(mu_);
  setup_ = std::move(setup);
}

void FakePlatform::setFront(std::optional<native::FrontWindow> window) {
  std::lock_guard lock(mu_);
  seen_ = window.has_value();
  front_ = std::move(window);
}

void FakePlatform::setNoFront() {
  std::lock_guard lock(mu_);
  seen_ = true;
  front_.reset();
}

void FakePlatform::setCalendarAccess(Access access) {
  std::lock_guard lock(mu_);
  calendar_ = access;
}

void FakePlatform::setCalendarEvents(std::optional<std::string> json, std::optional<std::string> problem) {
  std::lock_guard lock(mu_);
  events_ = std::move(json);
  calendarProblem_ = std::move(problem);
}

void FakePlatform::setLocationAccess(Access access) {
  std::lock_guard lock(mu_);
  location_ = access;
}

void FakePlatform::setWifi(std::optional<std::string> name) {
  std::lock_guard lock(mu_);
  wifi_ = std::move(name);
}

int FakePlatform::trustedCalls(bool prompt) const {
  std::lock_guard lock(mu_);
  return trustedCalls_[prompt ? 1 : 0];
}

int FakePlatform::windowCalls() const {
  std::lock_guard lock(mu_);
  return windowCalls_;
}

int FakePlatform::setupCalls() const {
  std::lock_guard lock(mu_);
  return setupCalls_;
}

int FakePlatform::frontCalls() const {
  std::lock_guard lock(mu_);
  return frontCalls_;
}

int FakePlatform::calendarRequests() const {
  std::lock_guard lock(mu_);
  return calendarRequests_;
}

std::vector<std::pair<std::time_t, std::time_t>> FakePlatform::calendarRanges() const {
  std::lock_guard lock(mu_);
  return ranges_;
}

int FakePlatform::locationRequests() const {
  std::lock_guard lock(mu_);
  return locationRequests_;
}

int FakePlatform::locationAccessCalls() const {
  std::lock_guard lock(mu_);
  return locationCalls_;
}

bool FakePlatform::titlesTrusted(bool prompt) {
  std::lock_guard lock(mu_);
  ++trustedCalls_[prompt ? 1 : 0];
  return trusted_;
}

native::WindowTextResult FakePlatform::windowText(std::int32_t) {
  std::lock_guard lock(mu_);
  ++windowCalls_;
  if (!window_) return std::unexpected(noWindow_);
  return *window_;
}

std::string FakePlatform::titlesAdvice() {
  std::lock_guard lock(mu_);
  return advice_;
}

bool FakePlatform::titlesNeedSetup() {
  std::lock_guard lock(mu_);
  return setup_.outcome != native::TitlesSetup::Outcome::none;
}

native::TitlesSetup FakePlatform::setUpTitles() {
  std::lock_guard lock(mu_);
  ++setupCalls_;
  return setup_;
}

std::shared_ptr<native::FrontSource> FakePlatform::frontSource(std::shared_ptr<Logger>) {
  return std::make_shared<Source>(shared_from_this());
}

Result<std::optional<native::FrontWindow>> FakePlatform::front() {
  std::lock_guard lock(mu_);
  ++frontCalls_;
  if (!seen_) return fail("observer: no front application");
  return front_;
}

Access FakePlatform::calendarAccess() {
  std::lock_guard lock(mu_);
  return calendar_;
}

void FakePlatform::requestCalendarAccess() {
  std::lock_guard lock(mu_);
  ++calendarRequests_;
}

Result<native::CalendarEvents> FakePlatform::calendarEvents(std::time_t from, std::time_t to) {
  std::lock_guard lock(mu_);
  ranges_.emplace_back(from, to);
  if (!events_) {
    return fail(calendarProblem_ && !calendarProblem_->empty() ? *calendarProblem_ : std::string("couldn't read events"));
  }
  return native::CalendarEvents{*events_, calendarProblem_.value_or("")};
}

Access FakePlatform::locationAccess() {
  std::lock_guard lock(mu_);
  ++locationCalls_;
  return location_;
}

void FakePlatform::requestLocationAccess() {
  std::lock_guard lock(mu_);
  ++locationRequests_;
}

std::string FakePlatform::wifiName() {
  std::lock_guard lock(mu_);
  return wifi_.value_or("");
}

}  // namespace lumetra::fake
