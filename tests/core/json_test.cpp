// The one reader of whole numbers from outside: letter case, range, and what isn't one;
// the reading error of text that isn't JSON.
#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "core/json.h"
#include "core/json_integer.h"
#include "core/utf8.h"

using namespace lumetra;

namespace {

struct IntegerCase {
  const char* name;
  const char* object;
  const char* key;
  IntegerRange range;
  std::optional<long long> want;
};

TEST(ReadInteger, EveryKindOfMember) {
  const IntegerCase cases[] = {
      {"exact name", R"({"n":7})", "n", {}, 7},
      {"name in other case", R"({"Added":3})", "added", {}, 3},
      {"exact name wins", R"({"KEPT":1,"kept":2})", "kept", {}, 2},
      {"missing", R"({"m":7})", "n", {}, std::nullopt},
      {"fraction", R"({"n":1.5})", "n", {}, std::nullopt},
      {"text", R"({"n":"7"})", "n", {}, std::nullopt},
      {"null", R"({"n":null})", "n", {}, std::nullopt},
      {"not an object", R"([7])", "n", {}, std::nullopt},
      {"negative", R"({"n":-4})", "n", {}, -4},
      {"negative held to the least", R"({"n":-4})", "n", {0, 60}, 0},
      {"held to the most", R"({"n":61})", "n", {0, 60}, 60},
      {"inside the range", R"({"n":59})", "n", {0, 60}, 59},
      {"above the least", R"({"n":3})", "n", {5, 60}, 5},
      {"above the largest signed", R"({"n":18446744073709551615})", "n", {}, LLONG_MAX},
      {"below the smallest signed", R"({"n":-9223372036854775808})", "n", {}, LLONG_MIN},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json j = nlohmann::json::parse(c.object);
    EXPECT_EQ(readInteger(j, c.key, c.range), c.want);
  }
}

// The parser quotes the bytes it stopped at; the error shown to the user stays UTF-8.
TEST(ReadJson, TheErrorOfBytesThatArentTextIsValidText) {
  for (const char* text : {"{\"versvers\x90\x90\x91\xdd:", "\xff", "[\"a\xc3\"]"}) {
    auto read = readJson(text);
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(read.error().text.starts_with("json: parse error")) << read.error().text;
    EXPECT_TRUE(utf8Valid(read.error().text)) << read.error().text;
  }
}

}  // namespace
