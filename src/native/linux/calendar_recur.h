#pragma once
// Recurring series that began long before the range being read.
#include <libecal/libecal.h>

#include <ctime>

#include "native/linux/glib_ptr.h"

namespace lumetra::native {

// The recurrence expansion walks a series from its first occurrence, so a daily series
// that began years ago costs thousands of steps for the few days being read. This gives
// a copy of the series that begins instead at its first occurrence a few days (and its
// own length) before `from`, with the same occurrences from there on; null when the
// series needs no move or can't be moved safely (a COUNT, steps shorter than a day, an
// EXRULE, more than one RRULE, a changed occurrence), and then the series is expanded as it is.
GObjectPtr<ICalComponent> seriesNear(ICalComponent* event, std::time_t from);

}  // namespace lumetra::native
