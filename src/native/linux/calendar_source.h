#pragma once
// Reading one calendar of Evolution Data Server.
#include <libecal/libecal.h>

#include <ctime>

#include <nlohmann/json.hpp>

namespace lumetra::native {

// Appends to `events` the objects of the occurrences in the calendar `source` that
// overlap [from, to), repetitions expanded, floating times in `zone` (the local zone;
// may be null). False when the calendar can't be opened or read, or isn't read before
// `cancellable` is cancelled: then what it added is incomplete and must not be used.
bool readCalendarSource(ESource* source, std::time_t from, std::time_t to, ICalTimezone* zone,
                        GCancellable* cancellable, nlohmann::ordered_json& events);

}  // namespace lumetra::native
