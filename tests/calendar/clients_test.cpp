// The Linux calendar layer over the other clients' own files: a Thunderbird profile's
// SQLite calendars (written here with the tables Thunderbird's storage creates) and a
// KOrganizer iCalendar file resource. Each case gets a home folder of its own and runs
// the bridge in a child process; Evolution Data Server is left out of these reads with
// the clients' variable, except where a session bus of the case's own starts it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "calendar_home.h"
#include "core/process.h"
#include "support/files.h"

namespace fs = std::filesystem;
using ::testing::StartsWith;
using lumetra::ProcessOptions;
using lumetra::runProcess;
using lumetra::test::readFile;
using lumetra::test::writeFile;
using nlohmann::json;
using lumetra::test::filesUnder;
using namespace lumetra::test::calendar;
using namespace std::chrono_literals;

namespace {

long long micros(long long secs) { return secs * 1000000; }

// The tables of Thunderbird's calendar storage that hold events, as its storage makes them.
const char* kSchema = R"(
CREATE TABLE cal_calendar_schema_version (version INTEGER);
INSERT INTO cal_calendar_schema_version VALUES (23);
CREATE TABLE cal_attendees (item_id TEXT, recurrence_id INTEGER, recurrence_id_tz TEXT, cal_id TEXT, icalString TEXT);
CREATE TABLE cal_recurrence (item_id TEXT, cal_id TEXT, icalString TEXT);
CREATE TABLE cal_properties (item_id TEXT, key TEXT, value BLOB, recurrence_id INTEGER, recurrence_id_tz TEXT, cal_id TEXT);
CREATE TABLE cal_events (cal_id TEXT, id TEXT, time_created INTEGER, last_modified INTEGER, title TEXT,
  priority INTEGER, privacy TEXT, ical_status TEXT, flags INTEGER, event_start INTEGER, event_end INTEGER,
  event_stamp INTEGER, event_start_tz TEXT, event_end_tz TEXT, recurrence_id INTEGER, recurrence_id_tz TEXT,
  alarm_last_ack INTEGER, offline_journal INTEGER);
CREATE TABLE cal_parameters (cal_id TEXT, item_id TEXT, recurrence_id INTEGER, recurrence_id_tz TEXT, key1 TEXT,
  key2 TEXT, value BLOB);
CREATE INDEX idx_cal_events_id_cal_id_recurrence_id ON cal_events(id,cal_id,recurrence_id);
)";

// Thunderbird's item flags.
constexpr int kAllDay = 8, kRecurring = 16, kAttendees = 2, kProperties = 4, kExceptions = 32;

void sql(const fs::path& file, const std::string& statements) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// One row of cal_events; times in microseconds, zone columns as the storage writes them.
std::string event(const std::string& cal, const std::string& uid, const std::string& title, int flags,
                  long long start, const std::string& startTz, long long end, const std::string& endTz,
                  const std::string& status = "", const std::string& rid = "NULL", const std::string& ridTz = "NULL",
                  const std::string& journal = "NULL") {
  return fmt::format(
      "INSERT INTO cal_events (cal_id, id, title, ical_status, flags, event_start, event_start_tz, event_end, "
      "event_end_tz, recurrence_id, recurrence_id_tz, offline_journal) VALUES ('{}', '{}', '{}', {}, {}, {}, '{}', {}, "
      "'{}', {}, {}, {});\n",
      cal, uid, title, status.empty() ? "NULL" : "'" + status + "'", flags, start, startTz, end, endTz, rid, ridTz,
      journal);
}

// A home with Thunderbird's and KOrganizer's calendars beside Evolution Data Server's.
class Home : public EdsHome {
 public:
  fs::path profile() const { return root() / ".thunderbird" / "abcd1234.default-release"; }
  fs::path localDb() const { return profile() / "calendar-data" / "local.sqlite"; }
  fs::path cacheDb() const { return profile() / "calendar-data" / "cache.sqlite"; }

  // A profile with its own calendar "Home" (its user me@example.com), a CalDAV calendar
  // "Team" kept in the cache, and a disabled calendar.
  void thunderbirdProfile() {
    writeFile(root() / ".thunderbird" / "profiles.ini",
              "[Profile0]\nName=default-release\nIsRelative=1\nPath=abcd1234.default-release\n\n"
              "[InstallABCDEF]\nDefault=abcd1234.default-release\nLocked=1\n\n[General]\nStartWithLastProfile=1\n");
    writeFile(profile() / "prefs.js",
              "// Mozilla User Preferences\n"
              "user_pref(\"calendar.registry.h0me.name\", \"Home\");\n"
              "user_pref(\"calendar.registry.h0me.type\", \"storage\");\n"
              "user_pref(\"calendar.registry.h0me.uri\", \"moz-storage-calendar://\");\n"
              "user_pref(\"calendar.registry.h0me.imip.identity.key\", \"id1\");\n"
              "user_pref(\"mail.identity.id1.useremail\", \"me@example.com\");\n"
              "user_pref(\"calendar.registry.te4m.name\", \"Team\");\n"
              "user_pref(\"calendar.registry.te4m.type\", \"caldav\");\n"
              "user_pref(\"calendar.registry.te4m.uri\", \"https://dav.example.com/cal/team/\");\n"
              "user_pref(\"calendar.registry.te4m.cache.enabled\", true);\n"
              "user_pref(\"calendar.registry.0ff.name\", \"Old\");\n"
              "user_pref(\"calendar.registry.0ff.type\", \"storage\");\n"
              "user_pref(\"calendar.registry.0ff.disabled\", true);\n");
  }

  // An iCalendar file resource of Akonadi, as KOrganizer sets up its personal calendar.
  void korganizerFile(const std::string& events) {
    const fs::path file = data() / "korganizer" / "std.ics";
    writeFile(config() / "akonadi_ical_resource_0rc", "[General]\nPath=" + file.string() + "\nDisplayName=Personal Calendar\n");
    writeFile(config() / "emailidentities", "[General]\nDefault Identity=7\n\n[Identity #0]\nEmail Address=me@example.com\nuoid=7\n");
    writeFile(file, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//K Desktop Environment//NONSGML libkcal 4.3//EN\r\n" +
                        events + "END:VCALENDAR\r\n");
  }

  // Runs the bridge with `sources` as the clients' variable (none set when "-"), in a
  // session bus of its own when `bus`; its standard output.
  std::string read(const std::string& sources, bool bus = false, const std::string& tz = "UTC",
                   bool noBus = false) const {
    return EdsHome::read(bus ? std::vector<std::string>{"dbus-run-session", "--"} : std::vector<std::string>{}, tz,
                         noBus ? std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"}
                               : std::vector<std::string>{},
                         "", sources == "-" ? std::vector<std::string>{} : std::vector<std::string>{"LUMETRA_CALENDAR_SOURCES=" + sources});
  }
};

// The Home calendar: a weekly series in Berlin time with an excluded and a moved
// occurrence, an all-day event, an event in New York time, and events that must not show.
std::string homeCalendar() {
  const long long weekly = micros(at(5, 8));  // 09:00 in Berlin, an hour ahead of UTC in March
  std::string s = event("h0me", "weekly", "Weekly", kRecurring | kExceptions | kAttendees | kProperties, weekly,
                        "Europe/Berlin", micros(at(5, 9)), "Europe/Berlin");
  s += "INSERT INTO cal_recurrence VALUES ('weekly', 'h0me', 'RRULE:FREQ=WEEKLY;COUNT=4');\n";
  s += "INSERT INTO cal_recurrence VALUES ('weekly', 'h0me', 'EXDATE;TZID=Europe/Berlin:20300312T090000');\n";
  s += "INSERT INTO cal_properties (item_id, key, value, cal_id) VALUES ('weekly', 'LOCATION', 'Room 4', 'h0me');\n";
  for (const char* a : {"ORGANIZER;CN=Olga:mailto:olga@example.com", "ATTENDEE;CN=Me;PARTSTAT=ACCEPTED:mailto:me@example.com",
                        "ATTENDEE;CN=Paul;PARTSTAT=NEEDS-ACTION;ROLE=REQ-PARTICIPANT;\r\n RSVP=TRUE:mailto:paul@example.com"}) {
    s += fmt::format("INSERT INTO cal_attendees (item_id, cal_id, icalString) VALUES ('weekly', 'h0me', '{}');\n", a);
  }
  // The third occurrence, moved to the afternoon.
  s += event("h0me", "weekly", "Weekly moved", 0, micros(at(19, 14)), "Europe/Berlin", micros(at(19, 15)),
             "Europe/Berlin", "", std::to_string(micros(at(19, 8))), "'Europe/Berlin'");
  s += event("h0me", "holiday", "Holiday", kAllDay, micros(at(7, 0)), "floating", micros(at(8, 0)), "floating");
  s += event("h0me", "ny", "Call", 0, micros(at(11, 13)), "America/New_York", micros(at(11, 14)), "America/New_York");
  // A zone Thunderbird doesn't know by name is kept written out beside the time.
  const std::string plus5 =
      "BEGIN:VTIMEZONE\r\nTZID:Custom/Plus5\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
      "TZOFFSETFROM:+0500\r\nTZOFFSETTO:+0500\r\nEND:STANDARD\r\nEND:VTIMEZONE";
  s += event("h0me", "custom", "Far east", 0, micros(at(16, 5)), plus5, micros(at(16, 6)), plus5);
  s += event("h0me", "called-off", "Called off", 0, micros(at(6, 10)), "UTC", micros(at(6, 11)), "UTC", "CANCELLED");
  s += event("h0me", "gone", "Deleted offline", 0, micros(at(6, 12)), "UTC", micros(at(6, 13)), "UTC", "", "NULL", "NULL", "4");
  s += event("h0me", "later", "After the window", 0, micros(at(28, 12)), "UTC", micros(at(28, 13)), "UTC");
  s += event("0ff", "old", "In a disabled calendar", 0, micros(at(6, 9)), "UTC", micros(at(6, 10)), "UTC");
  return s;
}

const char* kKorganizer = R"(BEGIN:VEVENT
UID:k-weekly
SUMMARY:Piano
LOCATION:Hall
DTSTART;TZID=Europe/Berlin:20300306T180000
DTEND;TZID=Europe/Berlin:20300306T190000
RRULE:FREQ=WEEKLY
EXDATE;TZID=Europe/Berlin:20300313T180000
END:VEVENT
BEGIN:VEVENT
UID:k-weekly
RECURRENCE-ID;TZID=Europe/Berlin:20300320T180000
SUMMARY:Piano moved
DTSTART;TZID=Europe/Berlin:20300321T180000
DTEND;TZID=Europe/Berlin:20300321T190000
END:VEVENT
BEGIN:VEVENT
UID:k-day
SUMMARY:Trip
DTSTART;VALUE=DATE:20300315
DTEND;VALUE=DATE:20300317
END:VEVENT
BEGIN:VEVENT
UID:k-declined
SUMMARY:Not going
DTSTART:20300310T100000Z
DTEND:20300310T110000Z
ORGANIZER;CN=Olga:mailto:olga@example.com
ATTENDEE;CN=Me;PARTSTAT=DECLINED:mailto:me@example.com
END:VEVENT
)";

TEST(OtherCalendarClients, ThunderbirdSeriesExceptionsAllDayAndZones) {
  Home home;
  home.thunderbirdProfile();
  sql(home.localDb(), std::string(kSchema) + homeCalendar());
  const std::string out = home.read("thunderbird");
  const json events = json::parse(out, nullptr, false);
  ASSERT_TRUE(events.is_array()) << out;
  auto m = byId(events);
  ASSERT_TRUE(m.contains(id("weekly", at(5, 8)))) << out;

  EXPECT_EQ(m[id("weekly", at(5, 8))], (json{{"id", id("weekly", at(5, 8))},
                                             {"title", "Weekly"},
                                             {"start", at(5, 8) * 1000},
                                             {"end", at(5, 9) * 1000},
                                             {"allDay", false},
                                             {"calendar", "Home"},
                                             {"location", "Room 4"},
                                             {"with", {person("Paul", "paul@example.com"), person("Olga", "olga@example.com")}}}));
  // The 12th is excluded; the 19th moved to the afternoon; the 26th is after the window.
  EXPECT_EQ(m.count(id("weekly", at(12, 8))), 0u);
  EXPECT_EQ(m.count(id("weekly", at(19, 8))), 0u);
  EXPECT_EQ(m[id("weekly", at(19, 14))].value("title", ""), "Weekly moved");
  EXPECT_EQ(m[id("weekly", at(19, 14))].value("end", 0LL), at(19, 15) * 1000);

  EXPECT_EQ(m[id("holiday", at(7, 0))], (json{{"id", id("holiday", at(7, 0))},
                                              {"title", "Holiday"},
                                              {"start", at(7, 0) * 1000},
                                              {"end", at(8, 0) * 1000},
                                              {"allDay", true},
                                              {"calendar", "Home"},
                                              {"location", ""},
                                              {"with", json::array()}}));
  EXPECT_EQ(m[id("ny", at(11, 13))].value("end", 0LL), at(11, 14) * 1000);
  EXPECT_EQ(m[id("custom", at(16, 5))].value("end", 0LL), at(16, 6) * 1000);
  EXPECT_EQ(events.size(), 5u) << out;

  // Floating dates are the local day's midnight.
  const json berlin = json::parse(home.read("thunderbird", false, "Europe/Berlin"), nullptr, false);
  ASSERT_TRUE(berlin.is_array());
  EXPECT_EQ(byId(berlin)[id("holiday", at(6, 23))].value("allDay", false), true);
}

TEST(OtherCalendarClients, KorganizerFileSeriesExceptionsAndAllDay) {
  Home home;
  home.korganizerFile(kKorganizer);
  const std::string out = home.read("korganizer");
  const json events = json::parse(out, nullptr, false);
  ASSERT_TRUE(events.is_array()) << out;
  auto m = byId(events);
  EXPECT_EQ(m[id("k-weekly", at(6, 17))], (json{{"id", id("k-weekly", at(6, 17))},
                                                {"title", "Piano"},
                                                {"start", at(6, 17) * 1000},
                                                {"end", at(6, 18) * 1000},
                                                {"allDay", false},
                                                {"calendar", "Personal Calendar"},
                                                {"location", "Hall"},
                                                {"with", json::array()}}));
  EXPECT_EQ(m.count(id("k-weekly", at(13, 17))), 0u);
  EXPECT_EQ(m.count(id("k-weekly", at(20, 17))), 0u);
  EXPECT_EQ(m[id("k-weekly", at(21, 17))].value("title", ""), "Piano moved");
  EXPECT_EQ(m[id("k-day", at(15, 0))].value("end", 0LL), at(17, 0) * 1000);
  EXPECT_EQ(m[id("k-day", at(15, 0))].value("allDay", false), true);
  // The identity's address is the user's: an invitation declined there is left out.
  EXPECT_EQ(m.count(id("k-declined", at(10, 10))), 0u);
  EXPECT_EQ(events.size(), 3u) << out;
}

// One calendar reached through two clients (a CalDAV calendar in Thunderbird's cache and
// in an iCalendar file) gives each occurrence once.
TEST(OtherCalendarClients, AnEventInTwoClientsIsSentOnce) {
  Home home;
  home.thunderbirdProfile();
  sql(home.localDb(), kSchema);
  sql(home.cacheDb(), std::string(kSchema) +
                          event("te4m", "shared", "Shared", 0, micros(at(13, 10)), "UTC", micros(at(13, 11)), "UTC") +
                          event("te4m", "tb-only", "Only here", 0, micros(at(14, 10)), "UTC", micros(at(14, 11)), "UTC"));
  home.korganizerFile("BEGIN:VEVENT\r\nUID:shared\r\nSUMMARY:Shared\r\nDTSTART:20300313T100000Z\r\n"
                      "DTEND:20300313T110000Z\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:k-only\r\nSUMMARY:Only there\r\n"
                      "DTSTART:20300315T100000Z\r\nDTEND:20300315T110000Z\r\nEND:VEVENT\r\n");
  const std::string out = home.read("-", true);
  const json events = json::parse(out, nullptr, false);
  ASSERT_TRUE(events.is_array()) << out;
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.value("id", ""));
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(id("shared", at(13, 10)), id("tb-only", at(14, 10)),
                                                  id("k-only", at(15, 10))));
  EXPECT_EQ(byId(events)[id("shared", at(13, 10))].value("calendar", ""), "Team");
}

// What is read, and what the answer is when a calendar can't be read or none is found.
TEST(OtherCalendarClients, ChoosingFailingAndFindingNone) {
  struct Case {
    const char* what;
    std::string sources;
    bool thunderbird, brokenDb, korganizer, brokenIcs;
    std::string out;  // the whole output, or how it begins when it ends with "..."
  } cases[] = {
      {"only KOrganizer", "korganizer", true, false, true, false, "[{\"id\":\"k-day@"},
      {"only Thunderbird", "Thunderbird", true, false, true, false, "[{\"id\":\"weekly@"},
      {"a Thunderbird database that isn't one", "thunderbird,korganizer", true, true, true, false,
       "null\ncouldn't read the Thunderbird calendar \u201cHome\u201d: file is not a database"},
      {"a KOrganizer file that isn't iCalendar", "korganizer", false, false, true, true,
       "null\ncouldn't read the KOrganizer calendar \u201cPersonal Calendar\u201d: it isn't an iCalendar file"},
      {"a list naming no client", "outlook", true, false, true, false,
       "null\nLUMETRA_CALENDAR_SOURCES names none of the calendar clients read here (evolution, thunderbird, "
       "korganizer)"},
      {"no client found", "thunderbird, korganizer", false, false, false, false,
       "[]\nno calendar found; looked for Thunderbird (~/.thunderbird and its Flatpak and Snap homes) and KOrganizer "
       "(the iCalendar files of ~/.config/akonadi_ical_resource_*rc)"},
  };
  for (const auto& c : cases) {
    Home home;
    if (c.thunderbird) {
      home.thunderbirdProfile();
      if (c.brokenDb) writeFile(home.localDb(), std::string(4096, 'x'));
      else sql(home.localDb(), std::string(kSchema) + homeCalendar());
    }
    if (c.korganizer) home.korganizerFile(c.brokenIcs ? "" : "BEGIN:VEVENT\r\nUID:k-day\r\nDTSTART;VALUE=DATE:20300315\r\nEND:VEVENT\r\n");
    if (c.brokenIcs) writeFile(home.data() / "korganizer" / "std.ics", "<html>not a calendar</html>\n");
    const std::string out = home.read(c.sources);
    EXPECT_THAT(out, StartsWith(c.out)) << c.what;
    if (c.out.starts_with("[{")) {
      const json events = json::parse(out, nullptr, false);
      ASSERT_TRUE(events.is_array()) << c.what;
      for (const auto& e : events) {
        EXPECT_EQ(e.value("calendar", ""), c.sources == "korganizer" ? "Personal Calendar" : "Home") << c.what;
      }
    }
    if (c.out.starts_with("[]") || c.out.starts_with("null")) {
      EXPECT_EQ(out, c.out) << c.what;
    }
  }
}

// Without the calendar service on the session bus, the other clients are read when the
// service holds nothing of the user's; when it does, the read fails rather than leave
// its calendars out.
TEST(OtherCalendarClients, TheCalendarServiceOutOfReach) {
  struct Case {
    const char* what;
    bool evolutionData, thunderbird;
    std::string out, ends;  // how the output begins, and ends
  } cases[] = {
      {"nothing of Evolution's: Thunderbird's alone", false, true, "[{\"id\":\"weekly@", "]"},
      {"a calendar source of the user's", true, true, "null\ncouldn't reach the calendar service: ", ""},
      {"no client at all", false, false, "null\ncouldn't reach the calendar service: ",
       "; no calendar of Thunderbird (~/.thunderbird and its Flatpak and Snap homes) and KOrganizer (the iCalendar "
       "files of ~/.config/akonadi_ical_resource_*rc) either"},
  };
  for (const auto& c : cases) {
    Home home;
    if (c.thunderbird) {
      home.thunderbirdProfile();
      sql(home.localDb(), std::string(kSchema) + homeCalendar());
    }
    if (c.evolutionData) {
      writeFile(home.config() / "evolution" / "sources" / "work.source",
                "[Data Source]\nDisplayName=Work\nEnabled=true\nParent=local-stub\n\n[Calendar]\nBackendName=local\n");
    }
    const std::string out = home.read("-", false, "UTC", true);
    EXPECT_THAT(out, StartsWith(c.out)) << c.what;
    EXPECT_THAT(out, ::testing::EndsWith(c.ends)) << c.what;
  }
}

// Reading writes nothing of the clients' files, a database kept with a log included.
TEST(OtherCalendarClients, ReadingChangesNoFileOfTheClients) {
  Home home;
  home.thunderbirdProfile();
  sql(home.localDb(), std::string("PRAGMA journal_mode=WAL;") + kSchema + homeCalendar());
  home.korganizerFile(kKorganizer);
  const auto before = filesUnder(home.root());
  ASSERT_TRUE(before.contains(".thunderbird/abcd1234.default-release/calendar-data/local.sqlite"));
  const std::string out = home.read("thunderbird,korganizer");
  EXPECT_THAT(out, StartsWith("[{"));
  EXPECT_EQ(filesUnder(home.root()), before);
}

}  // namespace
