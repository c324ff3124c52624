#pragma once
// KOrganizer's calendars kept in iCalendar files: Akonadi's iCalendar file resources
// ($XDG_CONFIG_HOME/akonadi_ical_resource_*rc name each file, by default
// ~/.local/share/korganizer/std.ics). Each file is read whole and never written.
#include <memory>

#include "native/linux/calendar_client.h"

namespace lumetra::native {

std::unique_ptr<CalendarClient> icalFileCalendars();

}  // namespace lumetra::native
