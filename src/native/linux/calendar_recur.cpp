#include "native/linux/calendar_recur.h"

#include <algorithm>
#include <cstdint>

namespace lumetra::native {

namespace {

// Room left before the range: zones are at most 14 hours off UTC, and the series' times
// are compared here as wall-clock times without their zone.
constexpr std::int64_t kMargin = 3 * 86400;

int propertyCount(ICalComponent* c, ICalPropertyKind kind) { return i_cal_component_count_properties(c, kind); }

// The time as its wall clock, without the zone (UTC times lose their "Z").
GObjectPtr<ICalTime> wallClock(ICalTime* t) {
  GObjectPtr<ICalTime> w(i_cal_time_clone(t));
  i_cal_time_set_timezone(w.get(), nullptr);
  return w;
}

// Seconds between two wall-clock times, as if both were in one zone without changes.
std::int64_t wallSeconds(ICalTime* t) { return static_cast<std::int64_t>(i_cal_time_as_timet(t)); }

void shift(ICalTime* t, std::int64_t seconds) {
  i_cal_time_adjust(t, static_cast<gint>(seconds / 86400), 0, 0, static_cast<gint>(seconds % 86400));
}

}  // namespace

GObjectPtr<ICalComponent> seriesNear(ICalComponent* event, std::time_t from) {
  if (propertyCount(event, I_CAL_RRULE_PROPERTY) != 1 || propertyCount(event, I_CAL_EXRULE_PROPERTY) != 0 ||
      propertyCount(event, I_CAL_RECURRENCEID_PROPERTY) != 0)
    return nullptr;
  GObjectPtr<ICalProperty> rruleProp(i_cal_component_get_first_property(event, I_CAL_RRULE_PROPERTY));
  GObjectPtr<ICalProperty> startProp(i_cal_component_get_first_property(event, I_CAL_DTSTART_PROPERTY));
  if (!rruleProp || !startProp) return nullptr;
  GObjectPtr<ICalRecurrence> rule(i_cal_property_get_rrule(rruleProp.get()));
  GObjectPtr<ICalTime> start(i_cal_property_get_dtstart(startProp.get()));
  // The library's jump keeps the phase of day-or-longer steps only.
  const ICalRecurrenceFrequency freq = rule ? i_cal_recurrence_get_freq(rule.get()) : I_CAL_NO_RECURRENCE;
  const bool daysOrLonger = freq == I_CAL_DAILY_RECURRENCE || freq == I_CAL_WEEKLY_RECURRENCE ||
                            freq == I_CAL_MONTHLY_RECURRENCE || freq == I_CAL_YEARLY_RECURRENCE;
  if (!daysOrLonger || !start || i_cal_recurrence_get_count(rule.get()) > 0 || i_cal_time_is_null_time(start.get()) ||
      !i_cal_time_is_valid_time(start.get()))
    return nullptr;

  // How long one occurrence lasts, as wall-clock time.
  std::int64_t length = 0;
  GObjectPtr<ICalProperty> endProp(i_cal_component_get_first_property(event, I_CAL_DTEND_PROPERTY));
  GObjectPtr<ICalTime> end(endProp ? i_cal_property_get_dtend(endProp.get()) : nullptr);
  if (end) {
    length = wallSeconds(wallClock(end.get()).get()) - wallSeconds(wallClock(start.get()).get());
  } else if (GObjectPtr<ICalProperty> d(i_cal_component_get_first_property(event, I_CAL_DURATION_PROPERTY)); d) {
    GObjectPtr<ICalDuration> duration(i_cal_property_get_duration(d.get()));
    if (duration) length = i_cal_duration_as_int(duration.get());
  }
  length = std::max<std::int64_t>(length, 0);

  const bool isDate = i_cal_time_is_date(start.get()) != 0;
  const GObjectPtr<ICalTime> first = wallClock(start.get());
  const GObjectPtr<ICalTime> target(
      i_cal_time_new_from_timet_with_zone(static_cast<time_t>(from - length - kMargin), isDate, nullptr));
  if (i_cal_time_compare(target.get(), first.get()) <= 0) return nullptr;

  GObjectPtr<ICalRecurIterator> it(i_cal_recur_iterator_new(rule.get(), first.get()));
  if (!it || i_cal_recur_iterator_set_start(it.get(), target.get()) == 0) return nullptr;
  GObjectPtr<ICalTime> next(i_cal_recur_iterator_next(it.get()));
  if (!next || i_cal_time_is_null_time(next.get()) || i_cal_time_compare(next.get(), first.get()) <= 0 ||
      i_cal_time_compare(next.get(), target.get()) < 0)
    return nullptr;

  // The copy begins at that occurrence; its end moves with it.
  const std::int64_t moved = wallSeconds(next.get()) - wallSeconds(first.get());
  GObjectPtr<ICalComponent> copy(i_cal_component_clone(event));
  GObjectPtr<ICalProperty> copyStart(i_cal_component_get_first_property(copy.get(), I_CAL_DTSTART_PROPERTY));
  shift(start.get(), moved);
  i_cal_property_set_dtstart(copyStart.get(), start.get());
  if (end) {
    GObjectPtr<ICalProperty> copyEnd(i_cal_component_get_first_property(copy.get(), I_CAL_DTEND_PROPERTY));
    shift(end.get(), moved);
    i_cal_property_set_dtend(copyEnd.get(), end.get());
  }
  return copy;
}

}  // namespace lumetra::native
