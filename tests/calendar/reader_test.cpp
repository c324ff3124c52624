// The calendar reader: decoding the platform's events and the call of the platform.
#include <gtest/gtest.h>

#include "native/fake/fake_platform.h"
#include "shell/calendar_reader.h"

using namespace lumetra;

namespace {

class CalendarReader : public ::testing::Test {
 protected:
  std::shared_ptr<fake::FakePlatform> platform = std::make_shared<fake::FakePlatform>();
};

TEST_F(CalendarReader, DecodesEveryFieldWithKeysInAnyLetterCase) {
  const auto events = decodeCalEvents(
      R"([{"id":"a@1","title":"Review","start":1000,"end":2000,"allDay":false,"calendar":"Work",)"
      R"("location":"Room 4","with":[{"name":"Ann","email":"ann@example.com"},{"name":"","email":""}]},)"
      R"({"ID":"b@2","Title":"Holiday","START":-5000,"AllDay":true,"CALENDAR":"Personal","Location":"",)"
      R"("With":[{"NAME":"Bo","Email":"bo@example.com"}],"color":"red","end":null}])");
  ASSERT_TRUE(events) << events.error().text;
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0], (CalEvent{"a@1", "Review", 1000, 2000, false, "Work", "Room 4",
                                    {{"Ann", "ann@example.com"}, {"", ""}}}));
  // A missing (or null) "end" stays absent; unknown keys are ignored.
  EXPECT_EQ((*events)[1], (CalEvent{"b@2", "Holiday", -5000, std::nullopt, true, "Personal", "", {{"Bo", "bo@example.com"}}}));
}

TEST_F(CalendarReader, EmptyAndMinimalTexts) {
  auto none = decodeCalEvents("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bare = decodeCalEvents("[{}]");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->front(), CalEvent{});
}

TEST_F(CalendarReader, TextsThatDontDecodeGiveTheDecodersError) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":"x"})", "json: cannot decode object into the event list"},
      {R"(["x"])", "json: cannot decode string into an event"},
      {R"([{"start":"soon"}])", "json: cannot decode string into the event field \"start\""},
      {R"([{"end":1.5}])", "json: cannot decode number into the event field \"end\""},
      {R"([{"start":18446744073709551615}])", "json: cannot decode number into the event field \"start\""},
      {R"([{"allDay":1}])", "json: cannot decode number into the event field \"allDay\""},
      {R"([{"title":7}])", "json: cannot decode number into the event field \"title\""},
      {R"([{"with":{}}])", "json: cannot decode object into the event field \"with\""},
      {R"([{"with":[{"email":false}]}])", "json: cannot decode boolean into the attendee field \"email\""},
  };
  for (const auto& c : cases) {
    auto r = decodeCalEvents(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.error) << c.text;
  }
  auto broken = decodeCalEvents("[{\"id\":");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("json: parse error")) << broken.error().text;
}

TEST_F(CalendarReader, PassesWholeSeconds) {
  platform->setCalendarEvents(R"([{"id":"a@1","start":1000,"with":[]}])");
  const SysTime from = SysTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(999);
  const SysTime to = SysTime(std::chrono::seconds(1701814400));
  auto events = readCalendar(*platform, from, to);
  ASSERT_TRUE(events) << events.error().text;
  EXPECT_EQ(events->events.size(), 1u);
  EXPECT_EQ(events->note, "");
  // Fractions of a second are dropped.
  EXPECT_EQ(platform->calendarRanges(), (std::vector<std::pair<std::time_t, std::time_t>>{{1700000000, 1701814400}}));

  platform->setCalendarEvents("not json");
  EXPECT_FALSE(readCalendar(*platform, from, to));
}

TEST_F(CalendarReader, TheNoteBesideTheEventsIsKept) {
  platform->setCalendarEvents("[]", "no calendar found; looked for Thunderbird (~/.thunderbird)");
  auto r = readCalendar(*platform, SysTime{}, SysTime{});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->events.empty());
  EXPECT_EQ(r->note, "no calendar found; looked for Thunderbird (~/.thunderbird)");
}

TEST_F(CalendarReader, NoEventsFromThePlatformGiveItsReason) {
  platform->setCalendarEvents(std::nullopt);
  auto r = readCalendar(*platform, SysTime{}, SysTime{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "couldn't read events");
  platform->setCalendarEvents(std::nullopt, "couldn't read the calendar \u201cWork\u201d: no answer within 60s");
  r = readCalendar(*platform, SysTime{}, SysTime{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "couldn't read the calendar \u201cWork\u201d: no answer within 60s");
}

}  // namespace
