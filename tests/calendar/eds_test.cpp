// The Linux calendar layer against a real Evolution Data Server. Each case gets a home
// folder of its own, with calendars written in before the service starts, and runs the
// bridge in a session bus of its own (dbus-run-session), so the service starts fresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar_home.h"
#include "core/process.h"
#include "support/files.h"

namespace fs = std::filesystem;
using ::testing::StartsWith;
using lumetra::ProcessOptions;
using lumetra::runProcess;
using nlohmann::json;
using namespace lumetra::test::calendar;
using namespace std::chrono_literals;

namespace {

const char* kPersonal = R"(BEGIN:VEVENT
UID:canceled
SUMMARY:Called off
STATUS:CANCELLED
DTSTART:20300305T100000Z
DTEND:20300305T110000Z
END:VEVENT
BEGIN:VEVENT
UID:declined
SUMMARY:Not going
DTSTART:20300305T120000Z
DTEND:20300305T130000Z
ORGANIZER;CN=Olga:mailto:olga@example.com
ATTENDEE;CN=Me;PARTSTAT=DECLINED:mailto:ME@Example.com
END:VEVENT
BEGIN:VEVENT
UID:tentative
SUMMARY:Maybe
LOCATION:Room 4
DTSTART:20300306T090000Z
DTEND:20300306T093000Z
ORGANIZER;CN=Olga:mailto:olga@example.com
ATTENDEE;CN=Me;PARTSTAT=TENTATIVE:mailto:me@example.com
ATTENDEE;CN=Paul;PARTSTAT=ACCEPTED:mailto:paul@example.com
END:VEVENT
BEGIN:VEVENT
UID:weekly
SUMMARY:Weekly
DTSTART:20300311T090000Z
DTEND:20300311T100000Z
RRULE:FREQ=WEEKLY;COUNT=3
END:VEVENT
BEGIN:VEVENT
UID:holiday
SUMMARY:Holiday
DTSTART;VALUE=DATE:20300307
DTEND;VALUE=DATE:20300308
END:VEVENT
BEGIN:VEVENT
UID:open-ended
SUMMARY:Reminder
DTSTART:20300308T080000Z
END:VEVENT
BEGIN:VEVENT
UID:boss
SUMMARY:Review
DTSTART:20300309T140000Z
DURATION:PT45M
ORGANIZER;CN=The Boss:mailto:Boss@Example.COM
ATTENDEE;CN=Boss:mailto:boss@example.com
ATTENDEE;CN=Room 1;CUTYPE=ROOM:urn:uuid:1234
ATTENDEE:MAILTO:ann@example.com
END:VEVENT
BEGIN:VEVENT
UID:badzone
SUMMARY:Somewhere
DTSTART;TZID=Nowhere/Nothing:20300313T120000
DTEND;TZID=Nowhere/Nothing:20300313T130000
END:VEVENT
BEGIN:VEVENT
UID:series
SUMMARY:Series
DTSTART:20300304T150000Z
DTEND:20300304T160000Z
RRULE:FREQ=DAILY;COUNT=4
EXDATE:20300305T150000Z
END:VEVENT
BEGIN:VEVENT
UID:series
RECURRENCE-ID:20300306T150000Z
SUMMARY:Series moved
DTSTART:20300306T170000Z
DTEND:20300306T180000Z
END:VEVENT
BEGIN:VEVENT
UID:series
RECURRENCE-ID:20300307T150000Z
SUMMARY:Series
STATUS:CANCELLED
DTSTART:20300307T150000Z
DTEND:20300307T160000Z
END:VEVENT
BEGIN:VEVENT
UID:daily
SUMMARY:Standup
DTSTART:20200101T083000Z
DTEND:20200101T084500Z
RRULE:FREQ=DAILY
END:VEVENT
)";

std::string crowd() {
  std::string s = "BEGIN:VEVENT\nUID:crowd\nDTSTART:20300310T100000Z\nDTEND:20300310T110000Z\n"
                  "ORGANIZER;CN=Me:mailto:me@example.com\n";
  for (int i = 1; i <= 150; ++i) {
    s += "ATTENDEE;CN=Guest " + std::to_string(i) + ":mailto:guest" + std::to_string(i) + "@example.com\n";
  }
  return s + "END:VEVENT\n";
}

std::string essay() {
  std::string s = "BEGIN:VEVENT\nUID:essay\nSUMMARY:Long notes\nDTSTART:20300314T100000Z\nDTEND:20300314T110000Z\n"
                  "DESCRIPTION:";
  for (int i = 0; i < 20000; ++i) s += "\n " + std::string(60, 'a' + i % 26);
  return s + "\nEND:VEVENT\n";
}

const char* kWork = R"(BEGIN:VEVENT
UID:work-1
SUMMARY:Planning
DTSTART:20300315T100000Z
DTEND:20300315T110000Z
ORGANIZER;CN=Olga:mailto:olga@example.com
ATTENDEE;CN=Me;PARTSTAT=DECLINED:mailto:me@example.com
END:VEVENT
)";

const char* kHidden = R"(BEGIN:VEVENT
UID:hidden-1
SUMMARY:Hidden
DTSTART:20300315T100000Z
DTEND:20300315T110000Z
END:VEVENT
)";

TEST(EdsCalendar, ReadsEveryEnabledCalendarEntryByEntry) {
  EdsHome home;
  home.addLocal("system-calendar", "Personal", "me@example.com", std::string(kPersonal) + crowd() + essay());
  // A second calendar without an address of its own: nobody in it is the user.
  home.addLocal("lumetra-work", "Work", "", kWork);
  home.addLocal("lumetra-hidden", "Hidden", "", kHidden, false);
  // A disabled calendar that can't be opened plays no part.
  home.addSource("lumetra-broken", "Broken", "no-such-backend", "", false);

  const std::string out = home.readInSession();
  const json events = json::parse(out, nullptr, false);
  ASSERT_TRUE(events.is_array()) << out.substr(0, 500);
  auto m = byId(events);
  EXPECT_EQ(events.size(), m.size()) << "ids are unique";

  // Canceled, declined and hidden events are missing.
  for (const char* uid : {"canceled", "declined", "hidden-1"}) {
    for (const auto& [k, v] : m) EXPECT_NE(k.rfind(std::string(uid) + "@", 0), 0u) << k;
  }

  EXPECT_EQ(m[id("tentative", at(6, 9))], (json{{"id", id("tentative", at(6, 9))},
                                                 {"title", "Maybe"},
                                                 {"start", at(6, 9) * 1000},
                                                 {"end", at(6, 9, 30) * 1000},
                                                 {"allDay", false},
                                                 {"calendar", "Personal"},
                                                 {"location", "Room 4"},
                                                 {"with", {person("Paul", "paul@example.com"),
                                                           person("Olga", "olga@example.com")}}}));

  // Two occurrences of the repeating event in the window, the third after it.
  EXPECT_EQ(m[id("weekly", at(11, 9))].value("start", 0LL), at(11, 9) * 1000);
  EXPECT_EQ(m[id("weekly", at(18, 9))].value("end", 0LL), at(18, 10) * 1000);
  EXPECT_EQ(m.count(id("weekly", at(25, 9))), 0u);

  EXPECT_EQ(m[id("holiday", at(7, 0))], (json{{"id", id("holiday", at(7, 0))},
                                               {"title", "Holiday"},
                                               {"start", at(7, 0) * 1000},
                                               {"end", at(8, 0) * 1000},
                                               {"allDay", true},
                                               {"calendar", "Personal"},
                                               {"location", ""},
                                               {"with", json::array()}}));

  const json& open = m[id("open-ended", at(8, 8))];
  EXPECT_FALSE(open.contains("end")) << open;
  EXPECT_EQ(open.value("start", 0LL), at(8, 8) * 1000);

  // The organizer is listed already (in other letter case); an attendee without a
  // "mailto:" address has an empty "email"; "MAILTO:" counts as one.
  EXPECT_EQ(m[id("boss", at(9, 14))].value("with", json()),
            (json{person("Boss", "boss@example.com"), person("Room 1", ""), person("", "ann@example.com")}));
  EXPECT_EQ(m[id("boss", at(9, 14))].value("end", 0LL), at(9, 14, 45) * 1000);

  // No title; all 150 attendees; the organizer is the user and stays out.
  const json& c = m[id("crowd", at(10, 10))];
  EXPECT_EQ(c.value("title", "?"), "");
  ASSERT_EQ(c.value("with", json()).size(), 150u);
  EXPECT_EQ(c["with"][0], person("Guest 1", "guest1@example.com"));
  EXPECT_EQ(c["with"][149], person("Guest 150", "guest150@example.com"));

  EXPECT_EQ(m[id("essay", at(14, 10))].value("title", ""), "Long notes");
  EXPECT_EQ(m.count(id("badzone", at(13, 12))), 1u);

  // A repetition without end gives one occurrence a day, inside the window only.
  int daily = 0;
  for (const auto& [k, v] : m) daily += k.rfind("daily@", 0) == 0 ? 1 : 0;
  EXPECT_EQ(daily, 21);

  // The work calendar has no address: its declined attendee is just another participant.
  EXPECT_EQ(m[id("work-1", at(15, 10))].value("calendar", ""), "Work");
  EXPECT_EQ(m[id("work-1", at(15, 10))].value("with", json()),
            (json{person("Me", "me@example.com"), person("Olga", "olga@example.com")}));

  // A series with an excluded, a moved and a canceled occurrence.
  int series = 0;
  for (const auto& [k, v] : m) series += k.rfind("series@", 0) == 0 ? 1 : 0;
  EXPECT_EQ(series, 2);
  EXPECT_EQ(m[id("series", at(4, 15))].value("title", ""), "Series");
  EXPECT_EQ(m[id("series", at(6, 17))].value("title", ""), "Series moved");
  EXPECT_EQ(m[id("series", at(6, 17))].value("end", 0LL), at(6, 18) * 1000);

  EXPECT_EQ(events.size(), 33u);
}

TEST(EdsCalendar, KeysInTheirOrderAndCompactText) {
  EdsHome home;
  home.addLocal("system-calendar", "Personal", "", "BEGIN:VEVENT\nUID:one\nSUMMARY:One\nDTSTART:20300305T100000Z\n"
                                                   "DTEND:20300305T110000Z\nEND:VEVENT\n");
  const std::string out = home.readInSession();
  EXPECT_EQ(out, R"([{"id":"one@)" + std::to_string(at(5, 10)) + R"(","title":"One","start":)" +
                     std::to_string(at(5, 10) * 1000) + R"(,"end":)" + std::to_string(at(5, 11) * 1000) +
                     R"(,"allDay":false,"calendar":"Personal","location":"","with":[]}])");
}

TEST(EdsCalendar, FloatingTimesAndDatesAreLocal) {
  EdsHome home;
  home.addLocal("system-calendar", "Personal", "",
                "BEGIN:VEVENT\nUID:float\nDTSTART:20300310T120000\nDTEND:20300310T130000\nEND:VEVENT\n"
                "BEGIN:VEVENT\nUID:day\nDTSTART;VALUE=DATE:20300312\nEND:VEVENT\n"
                "BEGIN:VEVENT\nUID:ny\nDTSTART;TZID=America/New_York:20300311T090000\n"
                "DTEND;TZID=America/New_York:20300311T100000\nEND:VEVENT\n");
  const json events = json::parse(home.readInSession("Europe/Berlin"), nullptr, false);
  ASSERT_TRUE(events.is_array());
  auto m = byId(events);
  // Berlin is an hour ahead of UTC in March before the change; New York four hours behind
  // after its change on 10 March.
  EXPECT_EQ(m[id("float", at(10, 11))].value("start", 0LL), at(10, 11) * 1000);
  EXPECT_EQ(m[id("day", at(11, 23))].value("allDay", false), true);
  EXPECT_FALSE(m[id("day", at(11, 23))].contains("end"));
  EXPECT_EQ(m[id("ny", at(11, 13))].value("end", 0LL), at(11, 14) * 1000);
  EXPECT_EQ(events.size(), 3u);
}

// A read that misses a calendar would tell the service that its events are gone: any
// enabled calendar that can't be read makes the whole read give null.
TEST(EdsCalendar, ACalendarThatCantBeReadFailsTheWholeRead) {
  struct Case {
    const char* what;
    std::function<void(EdsHome&)> add;
    std::string limitMs;
    std::string says;  // the reason given, as it begins
  } cases[] = {
      {"a backend that doesn't exist",
       [](EdsHome& h) { h.addSource("lumetra-broken", "Broken", "no-such-backend", ""); }, "",
       "couldn't read the calendar \u201cBroken\u201d: couldn't open it: "},
      // Expanding a rule that repeats every second for ever takes the service far longer
      // than the limit.
      {"a calendar that takes too long",
       [](EdsHome& h) {
         h.addLocal("lumetra-busy", "Busy", "",
                    "BEGIN:VEVENT\nUID:busy\nDTSTART:20300101T000000Z\nDTEND:20300101T000001Z\n"
                    "RRULE:FREQ=SECONDLY\nEND:VEVENT\n");
       },
       "3000", "couldn't read the calendar \u201cBusy\u201d: no answer within 3s"},
  };
  for (const auto& c : cases) {
    EdsHome home;
    home.addLocal("lumetra-work", "Work", "", kWork);
    c.add(home);
    EXPECT_THAT(home.read({"dbus-run-session", "--"}, "UTC", {}, c.limitMs), StartsWith("null\n" + c.says)) << c.what;
  }
}

TEST(EdsCalendar, AnEmptyCalendarGivesAnEmptyArray) {
  EdsHome home;
  EXPECT_EQ(home.readInSession(), "[]");
}

TEST(EdsCalendar, NoSessionBusGivesNull) {
  EdsHome home;
  EXPECT_THAT(home.read({}, "UTC", {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"}),
              StartsWith("null\ncouldn't reach the calendar service: "));
}

TEST(EdsCalendar, NoCalendarServiceGivesNull) {
  EdsHome home;
  // A session bus that can start no service at all.
  const fs::path conf = home.root() / "bus.conf";
  writeFile(conf, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  EXPECT_THAT(home.read({"dbus-run-session", "--config-file=" + conf.string(), "--"}),
              StartsWith("null\ncouldn't reach the calendar service: "));
}

}  // namespace
