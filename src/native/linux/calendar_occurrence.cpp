#include "native/linux/calendar_occurrence.h"

#include <cerrno>
#include <ctime>
#include <vector>

#include "native/linux/glib_ptr.h"

namespace lumetra::native {

namespace {

using Json = nlohmann::ordered_json;

bool sameAddress(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

bool hasProperty(ICalComponent* c, ICalPropertyKind kind) {
  GObjectPtr<ICalProperty> p(i_cal_component_get_first_property(c, kind));
  return p != nullptr;
}

// The common name of a calendar user (attendee or organizer); empty when it has none.
std::string commonName(ICalProperty* p) {
  GObjectPtr<ICalParameter> cn(i_cal_property_get_first_parameter(p, I_CAL_CN_PARAMETER));
  return cn ? text(i_cal_parameter_get_cn(cn.get())) : std::string();
}

bool declined(ICalProperty* p) {
  GObjectPtr<ICalParameter> partstat(i_cal_property_get_first_parameter(p, I_CAL_PARTSTAT_PARAMETER));
  return partstat && i_cal_parameter_get_partstat(partstat.get()) == I_CAL_PARTSTAT_DECLINED;
}

std::optional<std::int64_t> localSeconds(ICalTime* t, bool midnight) {
  std::tm tm{};
  tm.tm_year = i_cal_time_get_year(t) - 1900;
  tm.tm_mon = i_cal_time_get_month(t) - 1;
  tm.tm_mday = i_cal_time_get_day(t);
  if (!midnight) {
    tm.tm_hour = i_cal_time_get_hour(t);
    tm.tm_min = i_cal_time_get_minute(t);
    tm.tm_sec = i_cal_time_get_second(t);
  }
  tm.tm_isdst = -1;
  errno = 0;
  const std::time_t secs = std::mktime(&tm);
  if (secs == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<std::int64_t>(secs);
}

}  // namespace

std::optional<std::string> mailtoAddress(const char* uri) {
  static constexpr std::string_view scheme = "mailto:";
  if (uri == nullptr) return std::nullopt;
  const std::string_view u(uri);
  if (u.size() < scheme.size() || !sameAddress(u.substr(0, scheme.size()), scheme)) return std::nullopt;
  return std::string(u.substr(scheme.size()));
}

std::optional<std::int64_t> unixSeconds(ICalTime* t) {
  if (t == nullptr || i_cal_time_is_null_time(t) || !i_cal_time_is_valid_time(t)) return std::nullopt;
  if (i_cal_time_is_date(t)) return localSeconds(t, true);
  if (i_cal_time_is_utc(t)) return static_cast<std::int64_t>(i_cal_time_as_timet(t));
  // The zone is the time's own (not owned here); a time without one is floating.
  ICalTimezone* zone = i_cal_time_get_timezone(t);
  if (zone == nullptr) return localSeconds(t, false);
  return static_cast<std::int64_t>(i_cal_time_as_timet_with_zone(t, zone));
}

std::optional<Json> occurrenceJson(ICalComponent* event, ICalTime* start, ICalTime* end,
                                   const CalendarInfo& calendar) {
  if (i_cal_component_get_status(event) == I_CAL_STATUS_CANCELLED) return std::nullopt;
  const std::optional<std::int64_t> startSecs = unixSeconds(start);
  if (!startSecs) return std::nullopt;

  const auto isUser = [&](const std::optional<std::string>& address) {
    return !calendar.user.empty() && address && sameAddress(*address, calendar.user);
  };

  // The other participants, in the calendar's order; an invitation the user declined is
  // left out altogether.
  Json with = Json::array();
  std::vector<std::string> emails;
  for (GObjectPtr<ICalProperty> p(i_cal_component_get_first_property(event, I_CAL_ATTENDEE_PROPERTY)); p;
       p.reset(i_cal_component_get_next_property(event, I_CAL_ATTENDEE_PROPERTY))) {
    const std::optional<std::string> address = mailtoAddress(i_cal_property_get_attendee(p.get()));
    if (isUser(address)) {
      if (declined(p.get())) return std::nullopt;
      continue;
    }
    emails.push_back(address.value_or(std::string()));
    Json one = Json::object();
    one["name"] = commonName(p.get());
    one["email"] = emails.back();
    with.push_back(std::move(one));
  }
  // The organizer joins them when not the user and not already listed.
  if (GObjectPtr<ICalProperty> org(i_cal_component_get_first_property(event, I_CAL_ORGANIZER_PROPERTY)); org) {
    const std::optional<std::string> address = mailtoAddress(i_cal_property_get_organizer(org.get()));
    if (address && !isUser(address)) {
      bool listed = false;
      for (const std::string& e : emails) {
        if (sameAddress(e, *address)) {
          listed = true;
          break;
        }
      }
      if (!listed) {
        Json one = Json::object();
        one["name"] = commonName(org.get());
        one["email"] = *address;
        with.push_back(std::move(one));
      }
    }
  }

  Json j = Json::object();
  j["id"] = text(i_cal_component_get_uid(event)) + "@" + std::to_string(*startSecs);
  j["title"] = text(i_cal_component_get_summary(event));
  j["start"] = *startSecs * 1000;
  if (hasProperty(event, I_CAL_DTEND_PROPERTY) || hasProperty(event, I_CAL_DURATION_PROPERTY)) {
    if (const std::optional<std::int64_t> endSecs = unixSeconds(end)) j["end"] = *endSecs * 1000;
  }
  j["allDay"] = i_cal_time_is_date(start) != 0;
  j["calendar"] = calendar.name;
  j["location"] = text(i_cal_component_get_location(event));
  j["with"] = std::move(with);
  return j;
}

}  // namespace lumetra::native
