// Fuzzes the decoders of the service's answers with any bytes as an answer's body: JSON of
// any shape, and text that isn't JSON at all. Every decoder reads every input. Beyond not
// crashing, what they read must hold: the sign-in's pauses stay in their ranges, a body
// that isn't a JSON object leaves the defaults, every text read is valid UTF-8, and the
// update feed is read, or names its reading error, never both.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "core/utf8.h"
#include "shell/service_answers.h"

#include "../fuzz_check.h"

namespace {

using namespace lumetra;

void checkSigninStart(std::string_view body, bool object) {
  const SigninStartAnswer a = decodeSigninStart(body);
  CHECK(a.interval >= 0 && a.interval <= 60);
  CHECK(a.expiresIn >= 0 && a.expiresIn <= 86400);
  for (const auto* text : {&a.deviceCode, &a.userCode, &a.verifyURL, &a.error}) {
    CHECK(utf8Valid(*text));
    if (!object) CHECK(text->empty());
  }
  if (!object) CHECK(a.interval == 0 && a.expiresIn == 0);
}

void checkSigninToken(std::string_view body, bool object) {
  const SigninTokenAnswer a = decodeSigninToken(body);
  for (const auto* text : {&a.token, &a.name, &a.email, &a.error}) {
    CHECK(utf8Valid(*text));
    if (!object) CHECK(text->empty());
  }
  if (!object) CHECK(!a.pending && !a.slowDown);
}

void checkSigninOn(std::string_view body, const std::optional<nlohmann::json>& parsed) {
  if (!decodeSigninOn(body)) return;
  CHECK(parsed && parsed->is_object());
  auto it = parsed->find("signin");
  CHECK(it != parsed->end() && it->is_boolean() && it->get<bool>());
}

void checkCounts(std::string_view body, bool object) {
  const CalendarCounts c = decodeCalendarCounts(body);
  if (!object) CHECK(c.added == 0 && c.updated == 0 && c.removed == 0);
  const ExchangeCounts e = decodeExchangeCounts(body);
  CHECK(utf8Valid(e.ignored));
  if (!object) CHECK(e.kept == 0 && e.again == 0 && e.dropped == 0 && e.ignored.empty());
}

void checkUpdateFeed(std::string_view body, const std::optional<nlohmann::json>& parsed) {
  auto feed = decodeUpdateFeed(body);
  if (!feed) {
    CHECK(feed.error().text.starts_with("json: "));
    CHECK(utf8Valid(feed.error().text));
    return;
  }
  CHECK(parsed && (parsed->is_null() || parsed->is_object()));
  CHECK(utf8Valid(feed->version) && utf8Valid(feed->url));
  if (parsed->is_null()) CHECK(feed->version.empty() && feed->url.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto parsed = parseJson(body);
  const bool object = parsed && parsed->is_object();
  checkSigninStart(body, object);
  checkSigninToken(body, object);
  checkSigninOn(body, parsed);
  checkCounts(body, object);
  checkUpdateFeed(body, parsed);
  return 0;
}
