#include "native/linux/calendar_expand.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "native/linux/calendar_recur.h"
#include "native/linux/glib_ptr.h"

namespace lumetra::native {

namespace {

using Json = nlohmann::ordered_json;
using Occurrence = std::pair<std::string, std::int64_t>;  // UID and original start

std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// The original start of the occurrence that a changed occurrence replaces (its
// RECURRENCE-ID); nothing for a component that isn't one.
std::optional<std::int64_t> replacedStart(ICalComponent* c, ZoneLookup lookup, GCancellable* cancellable) {
  GObjectPtr<ICalProperty> p(i_cal_component_get_first_property(c, I_CAL_RECURRENCEID_PROPERTY));
  if (!p) return std::nullopt;
  GObjectPtr<ICalTime> t(i_cal_property_get_recurrenceid(p.get()));
  if (!t) return std::nullopt;
  if (!i_cal_time_is_date(t.get()) && !i_cal_time_is_utc(t.get())) {
    GObjectPtr<ICalParameter> tzid(i_cal_property_get_first_parameter(p.get(), I_CAL_TZID_PARAMETER));
    ICalTimezone* zone =
        tzid ? lookup.resolve(i_cal_parameter_get_tzid(tzid.get()), lookup.data, cancellable, nullptr) : nullptr;
    if (zone != nullptr) i_cal_time_set_timezone(t.get(), zone);
  }
  return unixSeconds(t.get());
}

struct Expansion {
  const CalendarInfo* calendar;
  Json* events;
  const std::set<Occurrence>* replaced;  // occurrences of a series that have a component of their own
  std::string uid;
  bool series;  // the component is a series (or a single event), not one changed occurrence
};

gboolean onOccurrence(ICalComponent* event, ICalTime* start, ICalTime* end, gpointer data, GCancellable*,
                      GError**) {
  auto* x = static_cast<Expansion*>(data);
  try {
    const std::optional<std::int64_t> secs = unixSeconds(start);
    if (x->series && secs && x->replaced->contains({x->uid, *secs})) return TRUE;
    if (std::optional<Json> j = occurrenceJson(event, start, end, *x->calendar)) x->events->push_back(std::move(*j));
  } catch (...) {
    // An occurrence that can't be turned into its object is left out.
  }
  // A changed occurrence stands for itself alone, whatever rules it carries.
  return x->series ? TRUE : FALSE;
}

}  // namespace

Result<> expandEvents(const std::vector<ICalComponent*>& components, std::time_t from, std::time_t to,
                      ICalTimezone* zone, ZoneLookup lookup, GCancellable* cancellable, const CalendarInfo& calendar,
                      Json& events) {
  std::set<Occurrence> replaced;
  for (ICalComponent* c : components) {
    if (std::optional<std::int64_t> s = replacedStart(c, lookup, cancellable)) {
      replaced.emplace(text(i_cal_component_get_uid(c)), *s);
    }
  }

  ICalTimezone* utc = i_cal_timezone_get_utc_timezone();
  const GObjectPtr<ICalTime> rangeStart(i_cal_time_new_from_timet_with_zone(from, FALSE, utc));
  const GObjectPtr<ICalTime> rangeEnd(i_cal_time_new_from_timet_with_zone(to, FALSE, utc));
  Json mine = Json::array();
  for (ICalComponent* c : components) {
    if (i_cal_component_isa(c) != I_CAL_VEVENT_COMPONENT) continue;
    GObjectPtr<ICalProperty> rid(i_cal_component_get_first_property(c, I_CAL_RECURRENCEID_PROPERTY));
    Expansion x{&calendar, &mine, &replaced, text(i_cal_component_get_uid(c)), rid == nullptr};
    const GObjectPtr<ICalComponent> near = x.series ? seriesNear(c, from) : nullptr;
    ErrorSlot expandErr;
    e_cal_recur_generate_instances_sync(near ? near.get() : c, rangeStart.get(), rangeEnd.get(), onOccurrence, &x,
                                        lookup.resolve, lookup.data, zone, cancellable, expandErr.out());
    if (g_cancellable_is_cancelled(cancellable)) return fail("");
  }
  // Cut off after the last expansion (the address or zone look-ups gave up early).
  if (g_cancellable_is_cancelled(cancellable)) return fail("");
  for (auto& e : mine) events.push_back(std::move(e));
  return {};
}

}  // namespace lumetra::native
