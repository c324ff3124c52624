#pragma once
// RFC 3339 time texts in the forms the shell writes.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lumetra {

using SysTime = std::chrono::system_clock::time_point;  // nanoseconds on Linux

struct TimeForm {
  enum class Fraction {
    trimmed,     // up to `digits` digits, trailing zeros dropped, no "." when zero
    fixed,       // always exactly `digits` digits
    fixedOrNone  // exactly `digits` digits, or none at all when they are all zero
  };
  int digits;
  Fraction fraction;
  bool utc;  // "Z" in UTC; otherwise the local offset ("Z" when it is zero)
};

// Moments, focus records, console lines, "mailSince" and calendar times.
inline constexpr TimeForm kTimeNano{9, TimeForm::Fraction::trimmed, false};
// The log's `time`.
inline constexpr TimeForm kTimeLog{3, TimeForm::Fraction::fixed, false};
// Mail dates: UTC, milliseconds only when not zero.
inline constexpr TimeForm kTimeMailUtc{3, TimeForm::Fraction::fixedOrNone, true};

std::string formatTime(SysTime t, TimeForm form = kTimeNano);

// Reads an RFC 3339 date-time ("T" or "t" or " " between date and time, optional
// fraction of any length, "Z" or an offset). Nothing when it isn't one.
std::optional<SysTime> parseTime(std::string_view text);

// A duration as people read it in the shell's lines: "3s", "1.5s", "250ms", "2m0s",
// "1h0m0s", "0s".
std::string formatDuration(std::chrono::milliseconds d);

}  // namespace lumetra
