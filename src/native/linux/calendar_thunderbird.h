#pragma once
// Thunderbird's calendars: those its profiles' prefs.js registers, kept in the profile's
// calendar-data/local.sqlite (its own calendars) or cache.sqlite (the copies it keeps of
// subscribed and CalDAV calendars). Read only: the databases are opened read-only, and
// without their log's index when no Thunderbird is writing them.
#include <memory>

#include "native/linux/calendar_client.h"

namespace lumetra::native {

std::unique_ptr<CalendarClient> thunderbirdCalendars();

}  // namespace lumetra::native
