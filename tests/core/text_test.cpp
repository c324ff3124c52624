#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

using namespace lumetra;

namespace {

// Bytes outside ASCII, as they come in UTF-8 ("É", "ß") and as a lone byte.
const std::string kCapitalE = "\xC3\x89", kSharpS = "\xC3\x9F", kLoneByte = "\xC9";

}  // namespace

TEST(Text, AsciiLowerChangesOnlyAsciiCapitals) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"", ""},
      {"Thunderbird, KMail", "thunderbird, kmail"},
      {"@[Z]^`az{", "@[z]^`az{"},  // the bytes around the letters stay
      {"F11", "f11"},
      {kCapitalE + "T" + kSharpS, kCapitalE + "t" + kSharpS},
      {kLoneByte + "X", kLoneByte + "x"},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const Row& r : rows) EXPECT_EQ(asciiLower(r.in), r.out) << r.in;
}

TEST(Text, StartsWithNoCase) {
  struct Row {
    std::string s, prefix;
    bool starts;
  };
  const Row rows[] = {
      {"", "", true},
      {"anything", "", true},
      {"", "a", false},
      {"Bearer abc", "bearer ", true},
      {"BEARER abc", "Bearer ", true},
      {"Bearer", "Bearer ", false},  // shorter than the prefix
      {"x-forwarded-for", "X-Forwarded-", true},
      {"X_Forwarded-for", "X-Forwarded-", false},
      {"%2E%2e", "%2e", true},
      {kCapitalE + "x", "\xC3\xA9", false},  // "É" and "é" differ outside ASCII
      {kLoneByte, "\xE9", false},
  };
  for (const Row& r : rows) EXPECT_EQ(startsWithNoCase(r.s, r.prefix), r.starts) << r.s << " / " << r.prefix;
}

TEST(Text, TrimBlanksTakesSpacesTabsAndLineEndsFromBothEnds) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\tName=Files\r", "Name=Files"},
      {"  a b  ", "a b"},       // blanks inside stay
      {"\va\f", "\va\f"},       // only the four blanks
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not a blank here
      {"\r\n value \r\n", "value"},
  };
  for (const Row& r : rows) EXPECT_EQ(trimBlanks(r.in), r.out) << r.in;
}

TEST(Text, PercentDecode) {
  struct Row {
    std::string in;
    bool plusIsSpace;
    std::string out;
  };
  const Row rows[] = {
      {"", false, ""},
      {"Sent%20Mail", false, "Sent Mail"},
      {"%c3%A9", false, "\xC3\xA9"},
      {"%41", false, "A"},  // an escape at the very end
      {"%4", false, "%4"},  // cut short
      {"%", false, "%"},
      {"%zz%4g", false, "%zz%4g"},  // not hexadecimal: kept as written
      {"%%41", false, "%A"},
      {"%00", false, std::string("\0", 1)},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"a%2Bb", true, "a+b"},
      {"%FF" + kLoneByte, false, "\xFF" + kLoneByte},
  };
  for (const Row& r : rows) EXPECT_EQ(percentDecode(r.in, r.plusIsSpace), r.out) << r.in;
}
