#include "native/linux/desktop_platform.h"

#include "native/linux/accessibility.h"
#include "native/linux/calendar.h"
#include "native/linux/titles_setup.h"
#include "native/linux/wifi.h"

namespace lumetra::native {

namespace {

class DesktopPlatform final : public Platform {
 public:
  bool titlesTrusted(bool) override { return native::titlesTrusted(); }
  WindowTextResult windowText(std::int32_t pid) override { return native::windowText(pid); }
  std::string titlesAdvice() override { return frontAdvice(); }
  bool titlesNeedSetup() override { return native::titlesNeedSetup(); }
  TitlesSetup setUpTitles() override { return native::setUpTitles(); }

  std::shared_ptr<FrontSource> frontSource(std::shared_ptr<Logger> log) override {
    return native::frontSource(std::move(log));
  }

  Access calendarAccess() override { return Access::granted; }
  void requestCalendarAccess() override {}
  Result<CalendarEvents> calendarEvents(std::time_t from, std::time_t to) override {
    return readDesktopCalendars(from, to);
  }

  Access locationAccess() override { return Access::granted; }
  void requestLocationAccess() override {}
  std::string wifiName() override { return native::wifiName(); }
};

}  // namespace

std::shared_ptr<Platform> desktopPlatform() { return std::make_shared<DesktopPlatform>(); }

}  // namespace lumetra::native
