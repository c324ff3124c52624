#pragma once
// The one reader of a whole number that comes from outside in a JSON answer.
#include <climits>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumetra {

// The bounds a whole number read from outside is held to.
struct IntegerRange {
  long long least = LLONG_MIN;
  long long most = LLONG_MAX;
};

// The member of an object named `key` as a whole number held to `range`; the name matched
// without regard to ASCII letter case, an exact match winning (as findMemberNoCase does).
// Nothing when it is missing or isn't a whole number (a fraction, text, null).
std::optional<long long> readInteger(const nlohmann::json& obj, std::string_view key, IntegerRange range = {});

}  // namespace lumetra
