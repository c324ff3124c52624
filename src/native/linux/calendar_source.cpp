#include "native/linux/calendar_source.h"

#include <optional>
#include <string>
#include <vector>

#include "native/linux/calendar_expand.h"
#include "native/linux/calendar_occurrence.h"
#include "native/linux/calendar_zone.h"
#include "native/linux/glib_ptr.h"

namespace lumetra::native {

namespace {

using Json = nlohmann::ordered_json;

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

  std::vector<ICalComponent*> components;
  for (GSList* l = comps.get(); l != nullptr; l = l->next) components.push_back(static_cast<ICalComponent*>(l->data));
  return expandEvents(components, from, to, zone, ZoneLookup{resolveZone, cal}, cancellable, info, events);
}

}  // namespace lumetra::native
