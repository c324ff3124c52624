#include "core/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace lumetra;

TEST(Logger, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", "\"bad\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Logger::quote(c.in), c.out) << c.in;
}

TEST(Logger, WritesTimeLevelMessageThenAttributesAndDropsDebug) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, LogLevel::info);
  log.debug("observer: probe failed", {{"err", "x"}});
  log.info("console", {{"level", "warn"}, {"text", "Couldn't open it."}});
  log.error("gtk", {{"err", "no display"}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("time="));
  EXPECT_NE(lines[0].find(" level=INFO msg=console level=warn text=\"Couldn't open it.\"\n"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" level=ERROR msg=gtk err=\"no display\"\n"), std::string::npos);
}
