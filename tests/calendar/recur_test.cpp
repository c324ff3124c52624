// Series that began long before the range: the copy that begins near the range has
// exactly the original's occurrences in it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "native/linux/calendar_occurrence.h"
#include "native/linux/calendar_recur.h"
#include "native/linux/calendar_zone.h"

using namespace lumetra::native;

namespace {

// 2026-03-02T00:00:00Z, before the clocks change in Europe and after they change in the
// United States; the range runs 400 days from there.
constexpr std::time_t kFrom = 1772409600;
constexpr std::time_t kTo = kFrom + 400 * 86400;

using Times = std::vector<std::pair<std::int64_t, std::int64_t>>;

gboolean collect(ICalComponent*, ICalTime* start, ICalTime* end, gpointer data, GCancellable*, GError**) {
  static_cast<Times*>(data)->emplace_back(unixSeconds(start).value_or(-1), unixSeconds(end).value_or(-1));
  return TRUE;
}

Times expand(ICalComponent* c) {
  ICalTimezone* utc = i_cal_timezone_get_utc_timezone();
  const GObjectPtr<ICalTime> from(i_cal_time_new_from_timet_with_zone(kFrom, FALSE, utc));
  const GObjectPtr<ICalTime> to(i_cal_time_new_from_timet_with_zone(kTo, FALSE, utc));
  Times times;
  ErrorSlot err;
  e_cal_recur_generate_instances_sync(c, from.get(), to.get(), collect, &times, resolveZone, nullptr, utc, nullptr,
                                      err.out());
  return times;
}

GObjectPtr<ICalComponent> event(const std::string& lines) {
  const std::string text = "BEGIN:VEVENT\r\nUID:u1\r\nSUMMARY:S\r\n" + lines + "END:VEVENT\r\n";
  return GObjectPtr<ICalComponent>(i_cal_component_new_from_string(text.c_str()));
}

TEST(SeriesNear, KeepsEveryOccurrenceInTheRange) {
  const char* cases[] = {
      "DTSTART;TZID=Europe/Berlin:20190107T093000\r\nDTEND;TZID=Europe/Berlin:20190107T100000\r\n"
      "RRULE:FREQ=DAILY\r\n",
      "DTSTART:20180301T231500Z\r\nDTEND:20180302T011500Z\r\nRRULE:FREQ=DAILY;INTERVAL=3\r\n",
      "DTSTART;TZID=America/New_York:20150105T170000\r\nDTEND;TZID=America/New_York:20150105T173000\r\n"
      "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR\r\n",
      "DTSTART;TZID=Europe/Berlin:20100129T120000\r\nDURATION:PT90M\r\nRRULE:FREQ=MONTHLY;BYDAY=-1FR\r\n",
      "DTSTART:20120131T080000Z\r\nDTEND:20120131T090000Z\r\nRRULE:FREQ=MONTHLY\r\n",
      "DTSTART;VALUE=DATE:19990614\r\nDTEND;VALUE=DATE:19990615\r\nRRULE:FREQ=YEARLY\r\n",
      "DTSTART;VALUE=DATE:20200101\r\nDTEND;VALUE=DATE:20200103\r\nRRULE:FREQ=WEEKLY;BYDAY=TU\r\n",
      "DTSTART;TZID=Europe/Berlin:20210104T090000\r\nDTEND;TZID=Europe/Berlin:20210104T091500\r\n"
      "RRULE:FREQ=DAILY;UNTIL=20260320T080000Z\r\nEXDATE;TZID=Europe/Berlin:20260305T090000\r\n",
      "DTSTART:20240101T000000Z\r\nDTEND:20240101T010000Z\r\nRRULE:FREQ=DAILY;INTERVAL=9\r\n"
      "RDATE:20260310T123000Z\r\n",
      "DTSTART;TZID=Europe/Berlin:20111111T111100\r\nRRULE:FREQ=MONTHLY;INTERVAL=5;BYMONTHDAY=11,-1\r\n",
      "DTSTART;TZID=America/New_York:20020413T200000\r\nRRULE:FREQ=YEARLY;INTERVAL=3;BYMONTH=4,9;BYDAY=2SA\r\n",
      "DTSTART:20170704T060000Z\r\nRRULE:FREQ=WEEKLY;INTERVAL=3\r\n",
      "DTSTART:20170704T060000Z\r\nRRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1\r\n",
      "DTSTART;TZID=Europe/Berlin:20160315T220000\r\nDTEND;TZID=Europe/Berlin:20160318T080000\r\n"
      "RRULE:FREQ=WEEKLY;BYDAY=SU\r\n",  // each occurrence lasts days: one may reach into the range
  };
  for (const char* lines : cases) {
    SCOPED_TRACE(lines);
    const auto series = event(lines);
    ASSERT_TRUE(series);
    const auto near = seriesNear(series.get(), kFrom);
    ASSERT_TRUE(near) << "the series wasn't moved";
    const Times want = expand(series.get());
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(expand(near.get()), want);
  }
}

TEST(SeriesNear, LeavesWhatCantOrNeedntBeMoved) {
  const char* cases[] = {
      "DTSTART:20100101T090000Z\r\nRRULE:FREQ=DAILY;COUNT=10000\r\n",                 // counted from its start
      "DTSTART:20100101T090000Z\r\nRRULE:FREQ=DAILY\r\nRRULE:FREQ=WEEKLY\r\n",        // two rules
      "DTSTART:20100101T090000Z\r\nRRULE:FREQ=DAILY\r\nEXRULE:FREQ=WEEKLY\r\n",       // an excluding rule
      "DTSTART:20100101T090000Z\r\nRRULE:FREQ=DAILY\r\nRECURRENCE-ID:20200101T090000Z\r\n",
      "DTSTART:20260227T090000Z\r\nRRULE:FREQ=DAILY\r\n",                             // began just before
      "DTSTART:20100101T090000Z\r\n",                                                 // no rule
      "DTSTART:20100101T090000Z\r\nRRULE:FREQ=HOURLY;INTERVAL=7\r\n",               // steps shorter than a day
      "DTSTART:20100101T090000Z\r\nRRULE:FREQ=DAILY;UNTIL=20110101T000000Z\r\n",      // over long ago
  };
  for (const char* lines : cases) {
    SCOPED_TRACE(lines);
    const auto series = event(lines);
    ASSERT_TRUE(series);
    EXPECT_FALSE(seriesNear(series.get(), kFrom));
  }
}

}  // namespace
