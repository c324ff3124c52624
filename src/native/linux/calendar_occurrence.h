#pragma once
// One occurrence of a calendar event, turned into the object the bridge reports for it.
#include <libecal/libecal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumetra::native {

struct CalendarInfo {
  std::string name;  // the source's display name
  std::string user;  // the calendar's own address, without "mailto:"; empty when unknown
};

// The address of a "mailto:" calendar address (the scheme in any letter case), or nothing
// for any other kind of address.
std::optional<std::string> mailtoAddress(const char* uri);

// Seconds of Unix time of an iCalendar time: UTC and zoned times as they are, floating
// times and dates (at their midnight) in the local zone. Nothing for an invalid time.
std::optional<std::int64_t> unixSeconds(ICalTime* t);

// The object for one occurrence, whose component is `event` (the occurrence's own copy)
// and whose times are `start` and `end`; nothing when the event is canceled, when the
// calendar's user declined it, or when its start can't be read.
std::optional<nlohmann::ordered_json> occurrenceJson(ICalComponent* event, ICalTime* start, ICalTime* end,
                                                     const CalendarInfo& calendar);

}  // namespace lumetra::native
