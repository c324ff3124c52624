// The Linux platform answers in its own terms: no permission gate before the calendars or
// the Wi-Fi network's name (both granted, and asking changes nothing), no prompt for
// window titles, and a window's texts refused for what is no process.
#include <gtest/gtest.h>

#include "native/linux/desktop_platform.h"

using namespace lumetra;

namespace {

TEST(DesktopPlatform, AnswersInItsOwnTerms) {
  const auto platform = native::desktopPlatform();
  const struct {
    const char* name;
    std::function<bool()> holds;
  } rows[] = {
      {"calendar access is granted", [&] { return platform->calendarAccess() == Access::granted; }},
      {"and stays so once asked",
       [&] {
         platform->requestCalendarAccess();
         return platform->calendarAccess() == Access::granted;
       }},
      {"location access is granted", [&] { return platform->locationAccess() == Access::granted; }},
      {"and stays so once asked",
       [&] {
         platform->requestLocationAccess();
         return platform->locationAccess() == Access::granted;
       }},
      {"no process 0",
       [&] {
         const auto w = platform->windowText(0);
         return !w && w.error() == native::NoWindowText::badProcess;
       }},
      {"no process -1",
       [&] {
         const auto w = platform->windowText(-1);
         return !w && w.error() == native::NoWindowText::badProcess;
       }},
      {"the prompt flag changes nothing", [&] { return platform->titlesTrusted(true) == platform->titlesTrusted(false); }},
  };
  for (const auto& row : rows) EXPECT_TRUE(row.holds()) << row.name;
}

}  // namespace
