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

namespace {

ICalTimezone* builtinZone(const gchar* tzid) {
  if (std::strcmp(tzid, "UTC") == 0) return i_cal_timezone_get_utc_timezone();
  if (ICalTimezone* z = i_cal_timezone_get_builtin_timezone_from_tzid(tzid)) return z;
  return i_cal_timezone_get_builtin_timezone(tzid);
}

}  // namespace

ICalTimezone* resolveZone(const gchar* tzid, gpointer client, GCancellable* cancellable, GError**) {
  if (tzid == nullptr || *tzid == '\0') return nullptr;
  if (ICalTimezone* z = builtinZone(tzid)) return z;
  // The calendar's own zone definitions; the client keeps what it found. A zone that
  // can't be found (or read) leaves the time in the default zone.
  return e_cal_client_tzlookup_cb(tzid, client, cancellable, nullptr);
}

CalendarZones::CalendarZones() : own_(i_cal_component_new_vcalendar()), calendar_(own_.get()) {}

std::string CalendarZones::add(const std::string& vtimezone) {
  if (!own_) return {};
  if (const auto it = added_.find(vtimezone); it != added_.end()) return it->second;
  ICalComponent* zone = i_cal_component_new_from_string(vtimezone.c_str());
  if (zone == nullptr) return {};
  if (i_cal_component_isa(zone) != I_CAL_VTIMEZONE_COMPONENT) {
    g_object_unref(zone);
    return {};
  }
  GObjectPtr<ICalProperty> tzid(i_cal_component_get_first_property(zone, I_CAL_TZID_PROPERTY));
  const char* id = tzid ? i_cal_property_get_tzid(tzid.get()) : nullptr;
  std::string name = id != nullptr ? id : "";
  i_cal_component_take_component(own_.get(), zone);
  added_.emplace(vtimezone, name);
  return name;
}

ICalTimezone* CalendarZones::find(const char* tzid) {
  if (tzid == nullptr || *tzid == '\0') return nullptr;
  if (ICalTimezone* z = builtinZone(tzid)) return z;
  if (calendar_ == nullptr) return nullptr;
  GObjectPtr<ICalTimezone> z(i_cal_component_get_timezone(calendar_, tzid));
  if (!z) return nullptr;
  kept_.push_back(std::move(z));
  return kept_.back().get();
}

ICalTimezone* CalendarZones::resolve(const gchar* tzid, gpointer self, GCancellable*, GError**) {
  return static_cast<CalendarZones*>(self)->find(tzid);
}

}  // namespace lumetra::native
