#include "observer/redact.h"

#include <gtest/gtest.h>

#include "core/utf8.h"
#include "long_titles.h"
#include "native/fake/fake_platform.h"
#include "observer/source_probe.h"

using namespace lumetra;
using observer::clip;

namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(Clip, CountsCodePointsNotBytes) {
  const std::string ellipsis = "\u2026";
  for (std::string_view unit : {"a", "\xC3\xA9" /* é */, "\xE6\x97\xA5" /* 日 */, "\xF0\x9F\x98\x80" /* 😀 */}) {
    SCOPED_TRACE(std::string(unit));
    EXPECT_EQ(clip(repeat(unit, 299)), repeat(unit, 299));
    EXPECT_EQ(clip(repeat(unit, 300)), repeat(unit, 300));
    const std::string long301 = clip(repeat(unit, 301));
    EXPECT_EQ(long301, repeat(unit, 299) + ellipsis);
    EXPECT_EQ(utf8CodePoints(long301), 300u);
    EXPECT_EQ(clip(repeat(unit, 5000)), repeat(unit, 299) + ellipsis);
  }
  // Mixed widths: the cut never splits a character.
  const std::string mixed = "a" + repeat("\xE6\x97\xA5", 299) + "z";
  EXPECT_EQ(clip(mixed), "a" + repeat("\xE6\x97\xA5", 298) + ellipsis);
  EXPECT_EQ(clip(""), "");
}

TEST(Redact, ClearsTitleAndDocumentWhenEitherIsSensitive) {
  Focus f;
  f.app = "Firefox";
  f.bundleId = "firefox";
  f.title = "Private Browsing";
  f.document = "https://example.com/";
  observer::redact(f);
  EXPECT_EQ(f.title, "");
  EXPECT_EQ(f.document, "");
  EXPECT_EQ(f.app, "Firefox");
  EXPECT_EQ(f.bundleId, "firefox");

  f.title = "Example Domain";
  f.document = "https://example.XXX";
  observer::redact(f);
  EXPECT_EQ(f.title, "");
  EXPECT_EQ(f.document, "");

  f.title = "Sex Education";
  f.document = "https://example.com/";
  observer::redact(f);
  EXPECT_EQ(f.title, "Sex Education");
  EXPECT_EQ(f.document, "https://example.com/");
}

// Each road from a desktop's answer to a focus record tests the whole title, then clips it.
class LongTitleRecord : public testing::TestWithParam<test::LongTitle> {};

TEST_P(LongTitleRecord, IsTestedWholeThenClipped) {
  const test::LongTitle& c = GetParam();
  if (c.sensitive) {
    ASSERT_FALSE(privacy::sensitive({clip(c.title)})) << "the mark must lie past the clip";
  }
  const std::string want = c.sensitive ? "" : clip(c.title);
  const std::string doc = "https://example.com/";

  Focus f = observer::focusOf("Firefox", "firefox", c.title, doc);
  EXPECT_EQ(f.title, want);
  EXPECT_EQ(f.document, c.sensitive ? "" : doc);
  EXPECT_EQ(f.app, "Firefox");

  // The desktop's front-window source, through the probe over it.
  auto platform = std::make_shared<fake::FakePlatform>();
  platform->setFront(native::FrontWindow{.appId = "firefox", .appName = "Firefox", .title = c.title, .pid = 42});
  observer::SourceProbe probe(platform->frontSource(nullptr));
  auto probed = probe.front({});
  ASSERT_TRUE(probed) << probed.error().text;
  EXPECT_EQ(probed->title, want);
  EXPECT_EQ(probed->app, "Firefox");
}

INSTANTIATE_TEST_SUITE_P(Table, LongTitleRecord, testing::ValuesIn(test::longTitles()), [](const auto& info) {
  std::string n;
  for (const char* c = info.param.name; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return n;
});

}  // namespace
