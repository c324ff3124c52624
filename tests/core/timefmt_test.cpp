#include "core/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace lumetra;
using namespace std::chrono;

namespace {

class InZone : public ::testing::Test {
 protected:
  void use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

SysTime at(long long secs, long long nanos = 0) { return SysTime(seconds(secs)) + nanoseconds(nanos); }

}  // namespace

TEST_F(InZone, FormsOfTheTimeTexts) {
  use("UTC0");
  const auto t = at(1700000000, 120000000);  // 2023-11-14T22:13:20.12Z
  EXPECT_EQ(formatTime(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(formatTime(at(1700000000)), "2023-11-14T22:13:20Z");
  EXPECT_EQ(formatTime(at(1700000000, 1)), "2023-11-14T22:13:20.000000001Z");
  EXPECT_EQ(formatTime(t, kTimeLog), "2023-11-14T22:13:20.120Z");
  EXPECT_EQ(formatTime(at(1700000000), kTimeLog), "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(formatTime(at(1700000000), kTimeMailUtc), "2023-11-14T22:13:20Z");
  EXPECT_EQ(formatTime(at(1700000000, 5000000), kTimeMailUtc), "2023-11-14T22:13:20.005Z");

  use("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(formatTime(t), "2023-11-14T23:13:20.12+01:00");
  EXPECT_EQ(formatTime(t, kTimeMailUtc), "2023-11-14T22:13:20.120Z");
  use("<-0330>3:30");
  EXPECT_EQ(formatTime(at(1700000000), kTimeLog), "2023-11-14T18:43:20.000-03:30");
}

TEST(ParseTime, ReadsWhatFormatWritesAndRefusesOtherText) {
  const auto t = at(1700000000, 123456789);
  EXPECT_EQ(parseTime(formatTime(t)), t);
  EXPECT_EQ(parseTime("2023-11-14T23:13:20+01:00"), at(1700000000));
  EXPECT_EQ(parseTime("2023-11-14T22:13:20.5Z"), at(1700000000, 500000000));
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z", "2023-11-14T22:13:20.Z",
                          "2023-11-14T22:13:20Zjunk", "yesterday"}) {
    EXPECT_FALSE(parseTime(bad)) << bad;
  }
}

TEST(FormatDuration, ReadsLikeTheLines) {
  const std::pair<long long, const char*> cases[] = {
      {0, "0s"},         {5000, "5s"},       {3000, "3s"},           {1500, "1.5s"},     {250, "250ms"},
      {1, "1ms"},        {1010, "1.01s"},    {60000, "1m0s"},        {90500, "1m30.5s"}, {3600000, "1h0m0s"},
      {3723004, "1h2m3.004s"}, {-2000, "-2s"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(formatDuration(milliseconds(ms)), text) << ms;
}
