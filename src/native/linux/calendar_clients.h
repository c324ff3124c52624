#pragma once
// The calendars of every client on this computer, read side by side: Evolution Data
// Server, Thunderbird and KOrganizer, the same way the mail reader reads every mail client.
#include <chrono>
#include <ctime>
#include <string>

#include "core/error.h"
#include "native/linux/calendar_client.h"

namespace lumetra::native {

// The environment variable that limits which clients are read: their names separated by
// commas ("thunderbird,korganizer"); unset or empty, every client is read.
inline constexpr const char* kCalendarSourcesVariable = "LUMETRA_CALENDAR_SOURCES";

struct CalendarRead {
  std::string events;  // the JSON array of the platform's event objects
  std::string note;    // for the user: no calendar found, and where they were looked for; else empty
};

// The occurrences in [from, to) of every calendar of the clients chosen, whole or not at
// all: any calendar found that can't be read (in `limit` each) fails the read, with its
// client and name. An event that two clients hold (the same UID at the same start: one
// calendar reached through both) is given once, as the first client gives it. With no
// calendar found, an empty array and a note, or, when the calendar service couldn't be
// reached, that error naming the other clients looked for.
Result<CalendarRead> readCalendarClients(std::time_t from, std::time_t to, std::chrono::milliseconds limit,
                                         const CalendarHome& home);

}  // namespace lumetra::native
