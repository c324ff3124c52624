#pragma once
// The calendars of every calendar client on this computer, read afresh on each call.
#include <chrono>
#include <ctime>

#include "core/error.h"
#include "native/platform.h"

namespace lumetra::native {

// The events of [from, to): the whole range of every calendar, or the reason one couldn't
// be read. Beside the events, a note when no calendar was found (and where they were
// looked for).
Result<CalendarEvents> readDesktopCalendars(std::time_t from, std::time_t to);

// How long readDesktopCalendars may spend on opening the source registry, and on each calendar
// (60 s unless set); a calendar not read in that time makes it fail.
void setCalendarReadLimit(std::chrono::milliseconds limit);

}  // namespace lumetra::native
