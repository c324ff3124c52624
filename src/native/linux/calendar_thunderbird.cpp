#include "native/linux/calendar_thunderbird.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "core/thunderbird_profiles.h"
#include "native/linux/call_deadline.h"
#include "native/linux/calendar_expand.h"
#include "native/linux/calendar_occurrence.h"
#include "native/linux/calendar_zone.h"
#include "native/linux/glib_ptr.h"

namespace lumetra::native {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Thunderbird's item flags, as its storage keeps them in cal_events.flags.
constexpr std::int64_t kAllDay = 8, kRecurring = 16, kRecurrenceIdAllDay = 512;
// A row its offline journal marks as deleted, not yet told to the server.
constexpr std::int64_t kDeletedOffline = 4;
// Room around the range for floating times, which the database keeps as if in UTC.
constexpr std::int64_t kFloatingMargin = 2 * 86400;

bool isRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

std::string get(const std::map<std::string, std::string>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

struct Calendar {
  std::string id;  // cal_id in the databases
  CalendarInfo info;
  bool local;      // in local.sqlite, else cache.sqlite
};

// The enabled calendars that prefs.js registers and whose events are on this computer.
std::vector<Calendar> registered(const std::map<std::string, std::string>& prefs) {
  static constexpr std::string_view kBranch = "calendar.registry.";
  std::vector<std::string> ids;
  for (const auto& [key, value] : prefs) {
    if (!key.starts_with(kBranch)) continue;
    const std::string rest = key.substr(kBranch.size());
    const auto dot = rest.find('.');
    if (dot == std::string::npos || dot == 0) continue;
    std::string id = rest.substr(0, dot);
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  std::vector<Calendar> out;
  for (const std::string& id : ids) {
    const std::string pre = std::string(kBranch) + id + ".";
    if (get(prefs, pre + "disabled") == "true") continue;
    const std::string type = get(prefs, pre + "type");
    if (type.empty()) continue;
    // Only its own calendars and the cached copies of others are on disk; the rest
    // live on their servers alone.
    const bool local = type == "storage";
    if (!local && get(prefs, pre + "cache.enabled") != "true") continue;
    std::string user;
    if (const std::string identity = get(prefs, pre + "imip.identity.key"); !identity.empty()) {
      user = get(prefs, "mail.identity." + identity + ".useremail");
    }
    out.push_back(Calendar{id, CalendarInfo{get(prefs, pre + "name"), user}, local});
  }
  return out;
}

std::string column(sqlite3_stmt* s, int i) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return t != nullptr ? std::string(t) : std::string();
}

std::optional<std::int64_t> integer(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(s, i);
}

// A time as the storage keeps it: microseconds of Unix time (floating times as if in
// UTC) and its zone: a TZID, "floating", "UTC" or a VTIMEZONE written out whole.
struct StoredTime {
  std::int64_t micros = 0;
  std::string tz;
  bool date = false;
};

// The property `kind` (DTSTART, DTEND, RECURRENCE-ID) for a stored time, with its TZID.
GObjectPtr<ICalProperty> timeProperty(ICalPropertyKind kind, const StoredTime& st, CalendarZones& zones) {
  const auto secs = static_cast<time_t>(std::floor(static_cast<double>(st.micros) / 1e6));
  ICalTimezone* zone = nullptr;  // floating
  std::string tzid;
  if (st.tz.empty() || st.tz == "floating") {
  } else if (st.tz == "UTC" || st.tz == "utc") {
    zone = i_cal_timezone_get_utc_timezone();
  } else {
    tzid = st.tz.starts_with("BEGIN:VTIMEZONE") ? zones.add(st.tz) : st.tz;
    zone = zones.find(tzid.c_str());
    // A zone unknown here: the time stays in UTC, as Thunderbird shows it.
    if (zone == nullptr) {
      zone = i_cal_timezone_get_utc_timezone();
      tzid.clear();
    }
  }
  // The instant in UTC, then as the wall clock of its zone (floating: as if in UTC).
  ICalTimezone* utc = i_cal_timezone_get_utc_timezone();
  GObjectPtr<ICalTime> t(i_cal_time_new_from_timet_with_zone(secs, FALSE, utc));
  if (!t) return nullptr;
  if (zone != utc) {
    if (zone != nullptr) i_cal_time_convert_timezone(t.get(), utc, zone);
    i_cal_time_set_timezone(t.get(), zone);
  }
  if (st.date) i_cal_time_set_is_date(t.get(), TRUE);
  GObjectPtr<ICalProperty> p;
  switch (kind) {
    case I_CAL_DTSTART_PROPERTY: p.reset(i_cal_property_new_dtstart(t.get())); break;
    case I_CAL_DTEND_PROPERTY: p.reset(i_cal_property_new_dtend(t.get())); break;
    default: p.reset(i_cal_property_new_recurrenceid(t.get())); break;
  }
  if (p && !st.date && !tzid.empty() && zone != i_cal_timezone_get_utc_timezone()) {
    GObjectPtr<ICalParameter> had(i_cal_property_get_first_parameter(p.get(), I_CAL_TZID_PARAMETER));
    if (!had) i_cal_property_take_parameter(p.get(), i_cal_parameter_new_tzid(tzid.c_str()));
  }
  return p;
}

// The storage's iCalendar lines (an attendee, a rule), unfolded, each as a property.
void addLines(ICalComponent* c, const std::string& text) {
  std::string unfolded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 2 < text.size() && text[i + 1] == '\n' && (text[i + 2] == ' ' || text[i + 2] == '\t')) {
      i += 2;
      continue;
    }
    unfolded += text[i];
  }
  std::size_t pos = 0;
  while (pos < unfolded.size()) {
    std::size_t nl = unfolded.find('\n', pos);
    if (nl == std::string::npos) nl = unfolded.size();
    std::string line = unfolded.substr(pos, nl - pos);
    pos = nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    if (ICalProperty* p = i_cal_property_new_from_string(line.c_str())) i_cal_component_take_property(c, p);
  }
}

// One database of a profile, with the statements every calendar in it is read with.
class Store {
 public:
  static Result<Store> open(const fs::path& file) {
    Store s;
    auto db = SqliteDatabase::openReadOnly(file, std::chrono::milliseconds(2000));
    if (!db) return fail(db.error());
    s.db_ = std::move(*db);
    const char* events =
        "SELECT id, title, ical_status, flags, event_start, event_start_tz, event_end, event_end_tz, "
        "recurrence_id, recurrence_id_tz FROM cal_events WHERE cal_id = ?1 "
        "AND (offline_journal IS NULL OR offline_journal != ?4) "
        "AND (flags & ?5 != 0 OR recurrence_id IS NOT NULL OR "
        "(event_start < ?3 AND coalesce(event_end, event_start) >= ?2))";
    const char* attendees =
        "SELECT icalString FROM cal_attendees WHERE cal_id = ?1 AND item_id = ?2 "
        "AND recurrence_id IS ?3 AND recurrence_id_tz IS ?4";
    const char* location =
        "SELECT value FROM cal_properties WHERE cal_id = ?1 AND item_id = ?2 "
        "AND recurrence_id IS ?3 AND recurrence_id_tz IS ?4 AND key = 'LOCATION'";
    const char* rules = "SELECT icalString FROM cal_recurrence WHERE cal_id = ?1 AND item_id = ?2";
    for (auto [sql, out] : {std::pair{events, &s.events_}, std::pair{attendees, &s.attendees_},
                            std::pair{location, &s.location_}, std::pair{rules, &s.rules_}}) {
      auto st = s.db_.prepare(sql);
      if (!st) return fail(st.error());
      *out = std::move(*st);
    }
    return s;
  }

  // The calendar's components that may occur in the range: series, changed occurrences
  // and single events near it.
  Result<> read(const Calendar& cal, const CalendarRange& range, GCancellable* cancellable, CalendarZones& zones,
                std::vector<GObjectPtr<ICalComponent>>& out) {
    events_.reset();
    events_.bind(1, cal.id)
        .bind(2, (static_cast<std::int64_t>(range.from) - kFloatingMargin) * 1000000)
        .bind(3, (static_cast<std::int64_t>(range.to) + kFloatingMargin) * 1000000)
        .bind(4, kDeletedOffline)
        .bind(5, kRecurring);
    sqlite3_stmt* e = events_.get();
    int rc;
    while ((rc = sqlite3_step(e)) == SQLITE_ROW) {
      if (g_cancellable_is_cancelled(cancellable)) return fail("");
      const std::string uid = column(e, 0);
      const std::int64_t flags = integer(e, 3).value_or(0);
      const std::optional<std::int64_t> start = integer(e, 4), end = integer(e, 6), rid = integer(e, 8);
      if (!start) continue;  // an event without a start never occurs
      GObjectPtr<ICalComponent> c(i_cal_component_new_vevent());
      i_cal_component_set_uid(c.get(), uid.c_str());
      if (const std::string title = column(e, 1); !title.empty()) i_cal_component_set_summary(c.get(), title.c_str());
      if (const std::string status = column(e, 2); !status.empty()) addLines(c.get(), "STATUS:" + status);
      const bool allDay = (flags & kAllDay) != 0;
      if (auto p = timeProperty(I_CAL_DTSTART_PROPERTY, {*start, column(e, 5), allDay}, zones))
        i_cal_component_take_property(c.get(), p.release());
      if (end) {
        if (auto p = timeProperty(I_CAL_DTEND_PROPERTY, {*end, column(e, 7), allDay}, zones))
          i_cal_component_take_property(c.get(), p.release());
      }
      const std::string ridTz = column(e, 9);
      if (rid) {
        if (auto p = timeProperty(I_CAL_RECURRENCEID_PROPERTY, {*rid, ridTz, (flags & kRecurrenceIdAllDay) != 0}, zones))
          i_cal_component_take_property(c.get(), p.release());
      }
      if (auto r = details(cal, uid, rid, ridTz, rid == std::nullopt && (flags & kRecurring) != 0, c.get()); !r)
        return r;
      out.push_back(std::move(c));
    }
    if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(db_.get()));
    return {};
  }

 private:
  // The attendees, the location and, for a series, its rules and dates.
  Result<> details(const Calendar& cal, const std::string& uid, std::optional<std::int64_t> rid,
                   const std::string& ridTz, bool series, ICalComponent* c) {
    const auto bind = [&](SqliteStatement& s, bool withRid) {
      s.reset();
      s.bind(1, cal.id).bind(2, uid);
      if (!withRid) return;
      if (rid) {
        s.bind(3, *rid).bind(4, ridTz);
      } else {
        s.bindNull(3).bindNull(4);
      }
    };
    const auto each = [&](sqlite3_stmt* s, auto&& use) -> Result<> {
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) use(column(s, 0));
      if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(db_.get()));
      return {};
    };
    bind(attendees_, true);
    if (auto r = each(attendees_.get(), [&](const std::string& line) { addLines(c, line); }); !r) return r;
    bind(location_, true);
    if (auto r = each(location_.get(), [&](const std::string& v) { i_cal_component_set_location(c, v.c_str()); }); !r)
      return r;
    if (!series) return {};
    bind(rules_, false);
    return each(rules_.get(), [&](const std::string& line) { addLines(c, line); });
  }

  SqliteDatabase db_;
  SqliteStatement events_, attendees_, location_, rules_;
};

class Thunderbird final : public CalendarClient {
 public:
  std::string_view name() const override { return "Thunderbird"; }
  std::string_view key() const override { return "thunderbird"; }
  std::string_view where() const override { return "~/.thunderbird and its Flatpak and Snap homes"; }

  Result<ClientFound> read(const CalendarRange& range, Json& events) override {
    ClientFound found;
    for (const fs::path& profile : profiles(*range.home)) {
      found.found = true;
      const fs::path data = profile / "calendar-data";
      const std::vector<Calendar> calendars = registered(parsePrefs(readSettingsFile(profile / "prefs.js")));
      std::optional<Store> stores[2];  // local.sqlite, cache.sqlite: opened when a calendar needs them
      for (const Calendar& cal : calendars) {
        const fs::path file = data / (cal.local ? "local.sqlite" : "cache.sqlite");
        // A cached calendar that has never been synchronised has no copy yet.
        if (!cal.local && !isRegularFile(file)) continue;
        const auto why = [&](const std::string& text) {
          return fail("couldn't read the Thunderbird calendar \u201c" + cal.info.name + "\u201d: " +
                      (text.empty() ? std::string("its reading was cut off") : text));
        };
        if (!isRegularFile(file)) return why("its database is missing");
        std::optional<Store>& store = stores[cal.local ? 0 : 1];
        if (!store) {
          auto opened = Store::open(file);
          if (!opened) return why(opened.error().text);
          store.emplace(std::move(*opened));
        }
        CallDeadline deadline(range.limit);
        CalendarZones zones;
        std::vector<GObjectPtr<ICalComponent>> owned;
        if (auto r = store->read(cal, range, deadline.cancellable(), zones, owned); !r) {
          return why(deadline.ranOut() ? noAnswerWithin(range.limit) : r.error().text);
        }
        std::vector<ICalComponent*> components;
        for (const auto& c : owned) components.push_back(c.get());
        if (auto r = expandEvents(components, range.from, range.to, range.zone,
                                  ZoneLookup{CalendarZones::resolve, &zones}, deadline.cancellable(), cal.info, events);
            !r) {
          return why(deadline.ranOut() ? noAnswerWithin(range.limit) : r.error().text);
        }
      }
    }
    return found;
  }

 private:
  // Every profile with a calendar database, each home's default first.
  static std::vector<fs::path> profiles(const CalendarHome& home) {
    std::vector<fs::path> out;
    for (const fs::path& root : thunderbirdRoots(home.home)) {
      const std::string ini = readSettingsFile(root / "profiles.ini");
      if (ini.empty()) continue;
      for (const fs::path& p : thunderbirdProfiles(ini, root)) {
        const fs::path data = p / "calendar-data";
        if (!isRegularFile(data / "local.sqlite") && !isRegularFile(data / "cache.sqlite")) continue;
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
      }
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<CalendarClient> thunderbirdCalendars() { return std::make_unique<Thunderbird>(); }

}  // namespace lumetra::native
