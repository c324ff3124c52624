#include "native/linux/calendar_clients.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/home.h"
#include "core/name_list.h"
#include "native/linux/calendar_evolution.h"
#include "native/linux/calendar_ical_file.h"
#include "native/linux/calendar_thunderbird.h"
#include "native/linux/calendar_zone.h"

namespace lumetra::native {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// "Thunderbird (~/.thunderbird ...) and KOrganizer (...)"
std::string whereText(const std::vector<CalendarClient*>& clients) {
  std::string out;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i > 0) out += i + 1 == clients.size() ? " and " : ", ";
    out += std::string(clients[i]->name()) + " (" + std::string(clients[i]->where()) + ")";
  }
  return out;
}

}  // namespace

CalendarHome CalendarHome::fromEnvironment() {
  CalendarHome h;
  h.home = homeFolder();
  h.configHome = xdgFolder("XDG_CONFIG_HOME", h.home, ".config");
  h.dataHome = xdgFolder("XDG_DATA_HOME", h.home, ".local/share");
  return h;
}

std::string noAnswerWithin(std::chrono::milliseconds limit) {
  return fmt::format("no answer within {:g}s", static_cast<double>(limit.count()) / 1000.0);
}

Result<CalendarRead> readCalendarClients(std::time_t from, std::time_t to, std::chrono::milliseconds limit,
                                         const CalendarHome& home) {
  std::vector<std::unique_ptr<CalendarClient>> all;
  all.push_back(evolutionCalendars());
  all.push_back(thunderbirdCalendars());
  all.push_back(icalFileCalendars());

  const char* only = std::getenv(kCalendarSourcesVariable);
  const std::vector<std::string> names = nameList(only != nullptr ? only : "");
  std::vector<CalendarClient*> chosen;
  for (const auto& c : all) {
    if (names.empty() || std::find(names.begin(), names.end(), c->key()) != names.end()) chosen.push_back(c.get());
  }
  if (chosen.empty()) {
    return fail(std::string(kCalendarSourcesVariable) +
                " names none of the calendar clients read here (evolution, thunderbird, korganizer)");
  }

  const CalendarRange range{from, to, localZone(), limit, &home};
  Json events = Json::array();
  std::unordered_set<std::string> given;  // the ids of the clients read before
  bool found = false;
  std::string unreachable;
  std::vector<CalendarClient*> others;  // looked for beside the one that couldn't be reached
  for (CalendarClient* c : chosen) {
    Json mine = Json::array();
    auto read = c->read(range, mine);
    if (!read) return fail(read.error());
    if (!read->found) {
      if (!read->unreachable.empty() && unreachable.empty()) {
        unreachable = read->unreachable;
      } else {
        others.push_back(c);
      }
      continue;
    }
    found = true;
    std::vector<std::string> ids;
    for (auto& e : mine) {
      std::string id = e.value("id", std::string());
      if (given.contains(id)) continue;
      ids.push_back(std::move(id));
      events.push_back(std::move(e));
    }
    given.insert(ids.begin(), ids.end());
  }

  CalendarRead out;
  if (!found) {
    if (!unreachable.empty()) {
      if (others.empty()) return fail(unreachable);
      return fail(unreachable + "; no calendar of " + whereText(others) + " either");
    }
    out.note = "no calendar found; looked for " + whereText(chosen);
  }
  out.events = events.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

}  // namespace lumetra::native
