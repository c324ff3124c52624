#include <gtest/gtest.h>

#include "native/linux/calendar_client.h"
#include "support/scoped_env.h"

using lumetra::native::CalendarHome;
using lumetra::test::ScopedEnv;

// The calendar clients' folders: an XDG variable counts only as an absolute path.
TEST(CalendarHome, OnlyAnAbsoluteFolderVariableCounts) {
  const ScopedEnv home("HOME", "/home/u"), config("XDG_CONFIG_HOME", "config"), data("XDG_DATA_HOME", "/data");
  CalendarHome h = CalendarHome::fromEnvironment();
  EXPECT_EQ(h.home, "/home/u");
  EXPECT_EQ(h.configHome, "/home/u/.config");
  EXPECT_EQ(h.dataHome, "/data");
  const ScopedEnv relativeData("XDG_DATA_HOME", "./data"), relativeHome("HOME", "u");
  h = CalendarHome::fromEnvironment();
  EXPECT_NE(h.home, "u");
  EXPECT_NE(h.dataHome, "./data");
  EXPECT_NE(h.configHome, "u/.config");
}
