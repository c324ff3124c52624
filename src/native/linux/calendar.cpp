// Calendars on Linux: the desktop's calendars are those of Evolution Data Server, reached
// over the session bus. Each call of cal_events opens the source registry and every
// enabled calendar afresh and keeps nothing afterwards. Its answer is the whole window
// or nothing: a calendar left out would read as events that are gone.
#include "native/linux/calendar.h"

#include <libecal/libecal.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "native/bridge.h"
#include "native/linux/call_deadline.h"
#include "native/linux/calendar_source.h"
#include "native/linux/calendar_zone.h"
#include "native/linux/glib_ptr.h"

namespace lumetra::native {

namespace {

using Json = nlohmann::ordered_json;

std::atomic<std::chrono::milliseconds::rep> readLimitMs{60000};

// The calls below run on the caller's thread, with a main context of their own pushed
// as the thread's default for the length of the call: the library's objects attach
// their signal sources to it, and whatever is left pending when they are gone is
// dispatched before it is dropped.
class MainContextScope {
 public:
  MainContextScope() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_.get()); }
  ~MainContextScope() {
    while (g_main_context_iteration(ctx_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_.get());
  }
  MainContextScope(const MainContextScope&) = delete;
  MainContextScope& operator=(const MainContextScope&) = delete;

 private:
  MainContextPtr ctx_;
};

// "no answer within 60s", "no answer within 1.5s".
std::string noAnswerWithin(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  std::string seconds = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    seconds += "." + fraction;
  }
  return "no answer within " + seconds + "s";
}

Result<std::string> readEvents(double from, double to) {
  MainContextScope scope;
  const std::chrono::milliseconds limit(readLimitMs.load());
  ErrorSlot err;
  GObjectPtr<ESourceRegistry> registry;
  {
    // Cancels the reading once its time is up: a calendar service that takes longer (a
    // backend that hangs, a rule that repeats every second) must not hold up the caller
    // for ever.
    CallDeadline deadline(limit);
    registry.reset(e_source_registry_new_sync(deadline.cancellable(), err.out()));
    if (!registry) {  // no session bus, or no calendar service on it
      return fail("couldn't reach the calendar service: " +
                  (deadline.ranOut() ? noAnswerWithin(limit) : std::string(err.message())));
    }
  }
  // A running registry always knows its built-in sources; none at all means that no
  // calendar service answered on the bus.
  const ObjectList all(e_source_registry_list_sources(registry.get(), nullptr));
  if (!all) return fail("couldn't reach the calendar service: none answered on the session bus");

  const ObjectList calendars(e_source_registry_list_enabled(registry.get(), E_SOURCE_EXTENSION_CALENDAR));
  ICalTimezone* zone = localZone();
  Json events = Json::array();
  for (GList* l = calendars.get(); l != nullptr; l = l->next) {
    // Each calendar has its own time; one that can't be read in it fails the whole read.
    CallDeadline deadline(limit);
    ESource* source = E_SOURCE(l->data);
    auto read = readCalendarSource(source, static_cast<std::time_t>(std::floor(from)),
                                   static_cast<std::time_t>(std::ceil(to)), zone, deadline.cancellable(), events);
    if (!read) {
      const char* name = e_source_get_display_name(source);
      std::string why = deadline.ranOut() ? noAnswerWithin(limit) : read.error().text;
      if (why.empty()) why = "its reading was cut off";
      return fail("couldn't read the calendar \u201c" + std::string(name != nullptr ? name : "") + "\u201d: " + why);
    }
  }
  return events.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A text the caller frees with free().
char* copyOut(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace

void setCalendarReadLimit(std::chrono::milliseconds limit) { readLimitMs.store(limit.count()); }

}  // namespace lumetra::native

extern "C" {

char* cal_events(double from, double to, char** problem) {
  if (problem != nullptr) *problem = nullptr;
  std::string why;
  try {
    auto events = lumetra::native::readEvents(from, to);
    if (events) return lumetra::native::copyOut(*events);
    why = events.error().text;
  } catch (const std::exception& e) {
    why = std::string("the calendar reader failed: ") + e.what();
  }
  if (problem != nullptr) *problem = lumetra::native::copyOut(why);
  return nullptr;
}

// No permission gate stands before the desktop's calendars on Linux: every program of the
// user may read them, so there is never anything to request.
void cal_request(void) {}

// Full access (3), always: see cal_request.
int32_t cal_status(void) { return 3; }

}  // extern "C"
