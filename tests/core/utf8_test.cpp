#include "core/utf8.h"

#include <gtest/gtest.h>

using namespace lumetra;

TEST(Utf8, PrefixNeverCutsASequence) {
  const std::string s = "ab\xC3\xA9\xE2\x82\xAC";  // a b é €
  EXPECT_EQ(utf8Prefix(s, 2), "ab");
  EXPECT_EQ(utf8Prefix(s, 3), "ab");
  EXPECT_EQ(utf8Prefix(s, 4), "ab\xC3\xA9");
  EXPECT_EQ(utf8Prefix(s, 6), "ab\xC3\xA9");
  EXPECT_EQ(utf8Prefix(s, 7), s);
}

TEST(Utf8, RepairCountAndTrim) {
  EXPECT_EQ(utf8Repair("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8CodePoints("\xE2\x80\xA6x"), 2u);
  EXPECT_EQ(utf8FirstCodePoints("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(trimSpace(" \t\xC2\xA0 hello world\xE3\x80\x80\n"), "hello world");
  EXPECT_EQ(trimSpace("   "), "");
}
