#include "native/linux/calendar_zone.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

namespace lumetra::native {

namespace {

std::string afterZoneinfo(std::string path) {
  static constexpr std::string_view marker = "zoneinfo/";
  if (const auto pos = path.rfind(marker); pos != std::string::npos) return path.substr(pos + marker.size());
  return path;
}

bool isUtcName(std::string_view name) {
  return name == "UTC" || name == "Etc/UTC" || name == "UCT" || name == "Etc/UCT" || name == "Zulu" ||
         name == "Etc/Zulu" || name == "GMT" || name == "Etc/GMT";
}

}  // namespace

std::string localZoneName() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string name = tz;
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
    return name.empty() ? std::string("UTC") : afterZoneinfo(name);
  }
  char buf[PATH_MAX];
  if (const ssize_t n = readlink("/etc/localtime", buf, sizeof buf - 1); n > 0) {
    return afterZoneinfo(std::string(buf, static_cast<std::size_t>(n)));
  }
  std::ifstream in("/etc/timezone");
  std::string name;
  std::getline(in, name);
  return name;
}

ICalTimezone* localZone() {
  const std::string name = localZoneName();
  if (!name.empty()) {
    if (isUtcName(name)) return i_cal_timezone_get_utc_timezone();
    if (ICalTimezone* z = i_cal_timezone_get_builtin_timezone(name.c_str())) return z;
  }
  return e_cal_util_get_system_timezone();
}

ICalTimezone* resolveZone(const gchar* tzid, gpointer client, GCancellable* cancellable, GError**) {
  if (tzid == nullptr || *tzid == '\0') return nullptr;
  if (std::strcmp(tzid, "UTC") == 0) return i_cal_timezone_get_utc_timezone();
  if (ICalTimezone* z = i_cal_timezone_get_builtin_timezone_from_tzid(tzid)) return z;
  if (ICalTimezone* z = i_cal_timezone_get_builtin_timezone(tzid)) return z;
  // The calendar's own zone definitions; the client keeps what it found. A zone that
  // can't be found (or read) leaves the time in the default zone.
  return e_cal_client_tzlookup_cb(tzid, client, cancellable, nullptr);
}

}  // namespace lumetra::native
