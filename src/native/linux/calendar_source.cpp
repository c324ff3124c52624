#include "native/linux/calendar_source.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "native/linux/calendar_occurrence.h"
#include "native/linux/calendar_recur.h"
#include "native/linux/calendar_zone.h"
#include "native/linux/glib_ptr.h"

namespace lumetra::native {

namespace {

using Json = nlohmann::ordered_json;
using Occurrence = std::pair<std::string, std::int64_t>;  // UID and original start


std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// The calendar's own address as its backend reports it, without "mailto:".
std::string userAddress(EClient* client, GCancellable* cancellable) {
  gchar* value = nullptr;
  ErrorSlot err;
  if (!e_client_get_backend_property_sync(client, E_CAL_BACKEND_PROPERTY_CAL_EMAIL_ADDRESS, &value, cancellable,
                                          err.out()))
    return {};
  GCharPtr owned(value);
  if (value == nullptr) return {};
  if (std::optional<std::string> address = mailtoAddress(value)) return *address;
  return value;
}

// The original start of the occurrence that a changed occurrence replaces (its
// RECURRENCE-ID); nothing for a component that isn't one.
std::optional<std::int64_t> replacedStart(ICalComponent* c, ECalClient* client, GCancellable* cancellable) {
  GObjectPtr<ICalProperty> p(i_cal_component_get_first_property(c, I_CAL_RECURRENCEID_PROPERTY));
  if (!p) return std::nullopt;
  GObjectPtr<ICalTime> t(i_cal_property_get_recurrenceid(p.get()));
  if (!t) return std::nullopt;
  if (!i_cal_time_is_date(t.get()) && !i_cal_time_is_utc(t.get())) {
    GObjectPtr<ICalParameter> tzid(i_cal_property_get_first_parameter(p.get(), I_CAL_TZID_PARAMETER));
    ICalTimezone* zone =
        tzid ? resolveZone(i_cal_parameter_get_tzid(tzid.get()), client, cancellable, nullptr) : nullptr;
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

Result<> readCalendarSource(ESource* source, std::time_t from, std::time_t to, ICalTimezone* zone,
                            GCancellable* cancellable, Json& events) {
  ErrorSlot err;
  // -1: don't wait for the backend to report itself online; the local calendar never does.
  GObjectPtr<EClient> client(
      e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, -1, cancellable, err.out()));
  if (!client) return fail(std::string("couldn't open it: ") + err.message());
  ECalClient* cal = E_CAL_CLIENT(client.get());
  const CalendarInfo info{text(e_source_get_display_name(source)), userAddress(client.get(), cancellable)};

  // The events that occur in the range, as the calendar stores them: series, single
  // events and changed occurrences of series.
  const GCharPtr isoFrom(isodate_from_time_t(from)), isoTo(isodate_from_time_t(to));
  const std::string query = std::string("(occur-in-time-range? (make-time \"") + isoFrom.get() +
                            "\") (make-time \"" + isoTo.get() + "\"))";
  GSList* list = nullptr;
  const bool listed = e_cal_client_get_object_list_sync(cal, query.c_str(), &list, cancellable, err.out());
  const ObjectSList comps(list);
  if (!listed) return fail(std::string("couldn't list its events: ") + err.message());

  std::set<Occurrence> replaced;
  for (GSList* l = comps.get(); l != nullptr; l = l->next) {
    auto* c = static_cast<ICalComponent*>(l->data);
    if (std::optional<std::int64_t> s = replacedStart(c, cal, cancellable)) {
      replaced.emplace(text(i_cal_component_get_uid(c)), *s);
    }
  }

  ICalTimezone* utc = i_cal_timezone_get_utc_timezone();
  const GObjectPtr<ICalTime> rangeStart(i_cal_time_new_from_timet_with_zone(from, FALSE, utc));
  const GObjectPtr<ICalTime> rangeEnd(i_cal_time_new_from_timet_with_zone(to, FALSE, utc));
  Json mine = Json::array();
  for (GSList* l = comps.get(); l != nullptr; l = l->next) {
    auto* c = static_cast<ICalComponent*>(l->data);
    if (i_cal_component_isa(c) != I_CAL_VEVENT_COMPONENT) continue;
    GObjectPtr<ICalProperty> rid(i_cal_component_get_first_property(c, I_CAL_RECURRENCEID_PROPERTY));
    Expansion x{&info, &mine, &replaced, text(i_cal_component_get_uid(c)), rid == nullptr};
    const GObjectPtr<ICalComponent> near = x.series ? seriesNear(c, from) : nullptr;
    ErrorSlot expandErr;
    e_cal_recur_generate_instances_sync(near ? near.get() : c, rangeStart.get(), rangeEnd.get(), onOccurrence, &x, resolveZone, cal,
                                        zone, cancellable, expandErr.out());
    if (g_cancellable_is_cancelled(cancellable)) return fail("");
  }
  // Cut off after the last expansion (the address or zone look-ups gave up early).
  if (g_cancellable_is_cancelled(cancellable)) return fail("");
  for (auto& e : mine) events.push_back(std::move(e));
  return {};
}

}  // namespace lumetra::native
