#pragma once
// One calendar client of the desktop (Evolution Data Server, Thunderbird, KOrganizer) as
// the calendar reader reaches it: where it keeps its calendars, and their events in a range.
#include <libecal/libecal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace lumetra::native {

// The folders the clients keep their calendars under.
struct CalendarHome {
  std::filesystem::path home;        // $HOME
  std::filesystem::path configHome;  // $XDG_CONFIG_HOME, else ~/.config
  std::filesystem::path dataHome;    // $XDG_DATA_HOME, else ~/.local/share

  static CalendarHome fromEnvironment();
};

struct CalendarRange {
  std::time_t from;
  std::time_t to;
  ICalTimezone* zone;               // the local zone, for floating times; may be null
  std::chrono::milliseconds limit;  // for each calendar
  const CalendarHome* home;
};

// What a client found of its own on this computer.
struct ClientFound {
  bool found = false;       // it has calendars here (their events were appended, maybe none)
  std::string unreachable;  // not found: the service that might hold them didn't answer, and why
};

// "no answer within 60s", "no answer within 1.5s": a calendar not read in its time.
std::string noAnswerWithin(std::chrono::milliseconds limit);

class CalendarClient {
 public:
  virtual ~CalendarClient() = default;
  virtual std::string_view name() const = 0;   // as the user knows it: "Thunderbird"
  virtual std::string_view key() const = 0;    // as kCalendarSourcesVariable names it: "thunderbird"
  virtual std::string_view where() const = 0;  // where it is looked for, for the user
  // Appends to `events` the occurrences in the range of every calendar the client has
  // here, each calendar whole. An error names the calendar that couldn't be read, and why:
  // what was appended must then not be used.
  virtual Result<ClientFound> read(const CalendarRange& range, nlohmann::ordered_json& events) = 0;
};

}  // namespace lumetra::native
