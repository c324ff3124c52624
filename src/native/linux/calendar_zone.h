#pragma once
// Time zones for reading calendars.
#include <libecal/libecal.h>

#include <string>

namespace lumetra::native {

// The name of the local zone ("Europe/Berlin"): from TZ when it is set, else from the
// system's zone link or file. Empty when it can't be told.
std::string localZoneName();

// The local zone as a calendar zone (owned by the library), or null when unknown.
ICalTimezone* localZone();

// Resolves a TZID for the recurrence expansion: the built-in zones first, then the
// calendar's own (`client` is the ECalClient). Null when unknown; never an error.
ICalTimezone* resolveZone(const gchar* tzid, gpointer client, GCancellable* cancellable, GError** error);

}  // namespace lumetra::native
