// Calendars on Linux: those of every calendar client on this computer (Evolution Data
// Server over the session bus, Thunderbird's profiles, KOrganizer's iCalendar files), read
// afresh on each call, nothing kept afterwards. Its answer is the whole window or nothing:
// a calendar left out would read as events that are gone.
#include "native/linux/calendar.h"

#include <atomic>
#include <string>

#include "native/linux/calendar_clients.h"

namespace lumetra::native {

namespace {

std::atomic<std::chrono::milliseconds::rep> readLimitMs{60000};

}  // namespace

void setCalendarReadLimit(std::chrono::milliseconds limit) { readLimitMs.store(limit.count()); }

Result<CalendarEvents> readDesktopCalendars(std::time_t from, std::time_t to) {
  try {
    auto read = readCalendarClients(from, to, std::chrono::milliseconds(readLimitMs.load()),
                                    CalendarHome::fromEnvironment());
    if (!read) return fail(read.error().text.empty() ? std::string("couldn't read events") : read.error().text);
    return CalendarEvents{std::move(read->events), std::move(read->note)};
  } catch (const std::exception& e) {
    return fail(std::string("the calendar reader failed: ") + e.what());
  }
}

}  // namespace lumetra::native
