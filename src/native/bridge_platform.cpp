// The platform over the C bridge: each call one bridge function, its codes read as the
// platform's types, every text it returns copied and released.

#include "native/bridge.h"
#include "native/bridge_codes.h"
#include "native/bridge_text.h"
#include "native/platform.h"

namespace lumetra::native {

namespace {

// The macOS Accessibility error codes.
constexpr std::int32_t kAXErrorIllegalArgument = -25201;
constexpr std::int32_t kAXErrorAPIDisabled = -25211;
constexpr std::int32_t kAXErrorNoValue = -25212;

class BridgePlatform final : public Platform {
 public:
  bool titlesTrusted(bool prompt) override { return ax_trusted(prompt ? 1 : 0) != 0; }

  WindowTextResult windowText(std::int32_t pid) override {
    const ax_win w = ax_window(pid);
    WindowText out{takeBridgeText(w.title), takeBridgeText(w.document)};
    if (w.err != 0) return std::unexpected(noWindowTextOf(w.err));
    return out;
  }

  std::string titlesAdvice() override { return {}; }
  bool titlesNeedSetup() override { return ax_setup_needed() != 0; }

  TitlesSetup setUpTitles() override {
    char* problem = nullptr;
    const std::int32_t answer = ax_setup(&problem);
    return {setupOutcomeOf(answer), takeBridgeText(problem)};
  }

  std::shared_ptr<FrontSource> frontSource(std::shared_ptr<Logger>) override { return nullptr; }

  Access calendarAccess() override { return calendarAccessOf(cal_status()); }
  void requestCalendarAccess() override { cal_request(); }

  Result<CalendarEvents> calendarEvents(std::time_t from, std::time_t to) override {
    char* why = nullptr;
    const BridgeText text(cal_events(static_cast<double>(from), static_cast<double>(to), &why));
    std::string problem = takeBridgeText(why);
    if (!text) return fail(problem.empty() ? std::string("couldn't read events") : std::move(problem));
    return CalendarEvents{std::string(text.get()), std::move(problem)};
  }

  Access locationAccess() override { return locationAccessOf(loc_status()); }
  void requestLocationAccess() override { loc_request(); }
  std::string wifiName() override { return takeBridgeText(wifi_name()); }
};

}  // namespace

Access calendarAccessOf(std::int32_t status) {
  switch (status) {
    case 0: return Access::off;
    case 3: return Access::granted;
    default: return Access::denied;
  }
}

Access locationAccessOf(std::int32_t status) {
  switch (status) {
    case 0: return Access::off;
    case 3:
    case 4: return Access::granted;
    default: return Access::denied;
  }
}

NoWindowText noWindowTextOf(std::int32_t err) {
  switch (err) {
    case kAXErrorAPIDisabled: return NoWindowText::notAllowed;
    case kAXErrorIllegalArgument: return NoWindowText::badProcess;
    case kAXErrorNoValue: return NoWindowText::noWindow;
    default: return NoWindowText::unanswered;
  }
}

TitlesSetup::Outcome setupOutcomeOf(std::int32_t answer) {
  if (answer == 1) return TitlesSetup::Outcome::on;
  if (answer == 2) return TitlesSetup::Outcome::nextLogin;
  if (answer < 0) return TitlesSetup::Outcome::failed;
  return TitlesSetup::Outcome::none;
}

std::shared_ptr<Platform> bridgePlatform() { return std::make_shared<BridgePlatform>(); }

}  // namespace lumetra::native
