#pragma once
// A calendar's events as the occurrences of a range: whatever client keeps the calendar,
// its events reach here as iCalendar components and leave as the platform's event objects.
#include <libecal/libecal.h>

#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "native/linux/calendar_occurrence.h"

namespace lumetra::native {

// Where the expansion finds a zone that a TZID names: the built-in zones first, then the
// calendar's own (its client's, or its file's definitions).
struct ZoneLookup {
  ECalRecurResolveTimezoneCb resolve;
  gpointer data;
};

// Appends to `events` the objects of the occurrences of `components` (series, single
// events and changed occurrences of series, as the calendar keeps them; others are
// skipped) that overlap [from, to), floating times in `zone` (the local zone; may be
// null). A changed occurrence stands in for the occurrence it replaces. An error, and
// nothing appended, when `cancellable` is cancelled before the end.
Result<> expandEvents(const std::vector<ICalComponent*>& components, std::time_t from, std::time_t to,
                      ICalTimezone* zone, ZoneLookup lookup, GCancellable* cancellable, const CalendarInfo& calendar,
                      nlohmann::ordered_json& events);

}  // namespace lumetra::native
