#include "privacy/privacy.h"

#include <gtest/gtest.h>

#include <string>

using lumetra::privacy::sensitive;

namespace {

struct Case {
  const char* text;
  bool sensitive;
};

class SensitiveText : public testing::TestWithParam<Case> {};

TEST_P(SensitiveText, OneText) {
  const Case& c = GetParam();
  EXPECT_EQ(sensitive({c.text}), c.sensitive) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SensitiveText,
    testing::Values(
        // Private-browsing marks in any letter case.
        Case{"Apple - Private Browsing", true}, Case{"Start page — pRIVATE bROWSING", true},
        Case{"New Incognito Tab", true}, Case{"Bing - InPrivate", true},
        // Site names and adult words as plain substrings of the lower-cased text.
        Case{"Pornhub - Free Videos", true}, Case{"watch on PORNHUB.com", true}, Case{"xhamster", true},
        Case{"my OnlyFans page", true}, Case{"e-hentai gallery", true}, Case{"NSFW thread", true},
        Case{"Camgirl chat", true}, Case{"sexcam", true}, Case{"cam4 — live", true},
        // Lower-casing is Unicode: a capital with a diacritic doesn't hide a mark.
        Case{"ÉCOLE Incognito", true}, Case{"ΣΊΣΥΦΟΣ private BROWSING", true},
        // Adult top-level domains: a dot, the word, a word boundary; any case.
        Case{"example.XXX", true}, Case{"example.XXX/", true}, Case{"shop.xxx, home", true},
        Case{"site.Adult)", true}, Case{"my.sexy", true}, Case{"some.SEX", true}, Case{"a.porn?x=1", true},
        // Not sensitive.
        Case{"Sex Education — Season 1", false}, Case{"sex and the city", false}, Case{"Middlesex county", false},
        Case{"Essex.gov.uk", false}, Case{"example.sexyz", false}, Case{"adult education", false},
        Case{"Private browsing is off", true}, Case{"Private  browsing", false}, Case{"Inbox (3) - Mail", false},
        Case{"main.cpp — lumetra", false}, Case{"", false}, Case{"Grüße aus Köln", false}));

TEST(Sensitive, AnyOfSeveralTextsAndEmptyOnesSkipped) {
  EXPECT_FALSE(sensitive({}));
  EXPECT_FALSE(sensitive({"", ""}));
  EXPECT_FALSE(sensitive({"Inbox", "file:///home/me/notes.txt"}));
  EXPECT_TRUE(sensitive({"Inbox", "https://example.xxx/page"}));
  EXPECT_TRUE(sensitive({"", "https://www.xvideos.com/"}));
  EXPECT_TRUE(sensitive({"Private Browsing", ""}));
}

TEST(Sensitive, InvalidUtf8IsReadNotRejected) {
  EXPECT_TRUE(sensitive({std::string("\xff\xfe pornhub \xc3")}));
  EXPECT_FALSE(sensitive({std::string("\xff\xfe notes \xc3")}));
  EXPECT_TRUE(sensitive({std::string("\xff site.XXX")}));
}

}  // namespace
