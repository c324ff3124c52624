#pragma once
// Time zones for reading calendars.
#include <libecal/libecal.h>

#include <map>
#include <string>
#include <vector>

#include "native/linux/glib_ptr.h"

namespace lumetra::native {

// The name of the local zone ("Europe/Berlin"): from TZ when it is set, else from the
// system's zone link or file. Empty when it can't be told.
std::string localZoneName();

// The local zone as a calendar zone (owned by the library), or null when unknown.
ICalTimezone* localZone();

// Resolves a TZID for the recurrence expansion: the built-in zones first, then the
// calendar's own (`client` is the ECalClient). Null when unknown; never an error.
ICalTimezone* resolveZone(const gchar* tzid, gpointer client, GCancellable* cancellable, GError** error);

// The zones that a calendar defines itself: a file's VTIMEZONE components, or those that
// Thunderbird keeps written out beside a time. Built-in zones come first in `resolve`.
class CalendarZones {
 public:
  // Zones kept here (added with add).
  CalendarZones();
  // The zones of a calendar's VCALENDAR component (not owned; it must outlive this).
  explicit CalendarZones(ICalComponent* vcalendar) : calendar_(vcalendar) {}
  CalendarZones(const CalendarZones&) = delete;
  CalendarZones& operator=(const CalendarZones&) = delete;

  // Adds a zone from its VTIMEZONE text; its TZID, or empty when it isn't one.
  std::string add(const std::string& vtimezone);
  // The zone a TZID names (owned by this object or the library), or null.
  ICalTimezone* find(const char* tzid);
  // For the recurrence expansion: `self` is the CalendarZones.
  static ICalTimezone* resolve(const gchar* tzid, gpointer self, GCancellable* cancellable, GError** error);

 private:
  GObjectPtr<ICalComponent> own_;
  ICalComponent* calendar_ = nullptr;
  std::vector<GObjectPtr<ICalTimezone>> kept_;
  std::map<std::string, std::string> added_;  // VTIMEZONE texts added, and their TZIDs
};

}  // namespace lumetra::native
