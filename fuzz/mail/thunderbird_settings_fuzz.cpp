// Fuzzes the reading of Thunderbird's settings files: the bytes before the first NUL as a
// profiles.ini and the rest as a prefs.js, and each also as the other. Beyond not
// crashing: the profiles are named once each, no more of them than the file has
// sections, and no more preferences than the file has calls.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "mail/thunderbird.h"

#include "../fuzz_check.h"

namespace {

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void readBoth(std::string_view ini, std::string_view prefs) {
  const std::filesystem::path root = "/home/u/.thunderbird";
  const auto profiles = lumetra::thunderbirdProfiles(ini, root);
  CHECK(std::set<std::filesystem::path>(profiles.begin(), profiles.end()).size() == profiles.size());
  CHECK(profiles.size() <= count(ini, "["));
  for (const auto& p : profiles) CHECK(!p.empty());
  const auto values = lumetra::parsePrefs(prefs);
  CHECK(values.size() <= count(prefs, "user_pref("));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto cut = in.find('\0');
  const std::string_view first = in.substr(0, cut);
  const std::string_view second = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  readBoth(first, second);
  readBoth(second, first);
  return 0;
}
