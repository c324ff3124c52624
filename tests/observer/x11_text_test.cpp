#include "native/linux/x11_text.h"

#include <gtest/gtest.h>

using namespace lumetra::native;

namespace {

TEST(X11Text, Latin1) {
  EXPECT_EQ(latin1ToUtf8("Gr\xFC\xDF" "e"), "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(latin1ToUtf8("plain"), "plain");
  EXPECT_EQ(latin1ToUtf8(std::string("\xA0\xFF", 2)), "\xC2\xA0\xC3\xBF");
}

struct CtCase {
  const char* name;
  std::string in;
  std::string out;
};

class CompoundText : public testing::TestWithParam<CtCase> {};

TEST_P(CompoundText, DecodesToUtf8) { EXPECT_EQ(compoundTextToUtf8(GetParam().in), GetParam().out) << GetParam().name; }

INSTANTIATE_TEST_SUITE_P(
    Table, CompoundText,
    testing::Values(
        CtCase{"ascii", "xterm: ~/src", "xterm: ~/src"},
        CtCase{"latin-1 right half by default", "\xDCn\xEF" "code", "\xC3\x9Cn\xC3\xAF" "code"},
        CtCase{"latin-1 designated", "\x1B-Ac\xE9", "c\xC3\xA9"},
        CtCase{"ascii designated back", "\x1B$(C\"2\x1B(B title", "\xE2\x88\x91 title"},
        // As xterm writes "Ünïcode ∑ title" and "Ωmega and 日本".
        CtCase{"xterm korean segment",
               std::string("\xDCn\xEF" "code \x1B$(C\"2\x1B(B title"), "\xC3\x9Cn\xC3\xAF" "code \xE2\x88\x91 title"},
        CtCase{"xterm greek and japanese", "\x1B-F\xD9mega and \x1B$(BF|K\\",
               "\xCE\xA9mega and \xE6\x97\xA5\xE6\x9C\xAC"},
        CtCase{"utf-8 segment", "a\x1B%G\xE2\x82\xAC\x1B%@b", "a\xE2\x82\xAC" "b"},
        CtCase{"unterminated utf-8 segment", "a\x1B%G\xE2\x82\xAC", "a\xE2\x82\xAC"},
        CtCase{"direction marks dropped", "\x9B" "1]abc\x9B]", "abc"},
        CtCase{"tab and newline kept, other controls dropped", "a\tb\nc\x01\x7F" "d", "a\tb\ncd"},
        CtCase{"unknown set", "\x1B(Ixy", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        CtCase{"broken two-byte character", "\x1B$(BF", "\xEF\xBF\xBD"},
        CtCase{"cut escape", "abc\x1B$", "abc"},
        CtCase{"empty", "", ""}),
    [](const testing::TestParamInfo<CtCase>& info) {
      std::string n = info.param.name;
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(X11Text, WmClass) {
  WmClass c = parseWmClass(std::string("xterm\0XTerm\0", 12));
  EXPECT_EQ(c.instance, "xterm");
  EXPECT_EQ(c.className, "XTerm");
  c = parseWmClass(std::string("navigator\0firefox", 17));  // no final zero
  EXPECT_EQ(c.className, "firefox");
  c = parseWmClass("");
  EXPECT_EQ(c.instance, "");
  EXPECT_EQ(c.className, "");
}

}  // namespace
