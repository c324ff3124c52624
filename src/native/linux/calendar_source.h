#pragma once
// Reading one calendar of Evolution Data Server.
#include <libecal/libecal.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace lumetra::native {

// Appends to `events` the objects of the occurrences in the calendar `source` that
// overlap [from, to), repetitions expanded, floating times in `zone` (the local zone;
// may be null). An error when the calendar can't be opened or read, or isn't read before
// `cancellable` is cancelled (then its text is the library's, or empty): what it added is
// then incomplete and must not be used.
Result<> readCalendarSource(ESource* source, std::time_t from, std::time_t to, ICalTimezone* zone,
                        GCancellable* cancellable, nlohmann::ordered_json& events);

}  // namespace lumetra::native
