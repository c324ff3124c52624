// Each read opens the source registry and every enabled calendar afresh and keeps
// nothing afterwards.
#include "native/linux/calendar_evolution.h"

#include <string>

#include "native/linux/call_deadline.h"
#include "native/linux/calendar_source.h"
#include "native/linux/glib_ptr.h"

namespace lumetra::native {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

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

// Calendars of the user's own that the service keeps: sources the user added, or the
// data of its local calendars. Without them, a service that doesn't answer holds nothing.
bool hasUserCalendars(const CalendarHome& home) {
  std::error_code ec;
  for (fs::directory_iterator it(home.configHome / "evolution" / "sources", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".source") return true;
  }
  return fs::is_directory(home.dataHome / "evolution" / "calendar", ec);
}

class Evolution final : public CalendarClient {
 public:
  std::string_view name() const override { return "Evolution"; }
  std::string_view key() const override { return "evolution"; }
  std::string_view where() const override { return "the calendar service on the session bus"; }

  Result<ClientFound> read(const CalendarRange& range, Json& events) override {
    MainContextScope scope;
    ErrorSlot err;
    GObjectPtr<ESourceRegistry> registry;
    std::string unreachable;
    {
      // Cancels the reading once its time is up: a calendar service that takes longer (a
      // backend that hangs, a rule that repeats every second) must not hold up the caller
      // for ever.
      CallDeadline deadline(range.limit);
      registry.reset(e_source_registry_new_sync(deadline.cancellable(), err.out()));
      if (!registry) {  // no session bus, or no calendar service on it
        unreachable = "couldn't reach the calendar service: " +
                      (deadline.ranOut() ? noAnswerWithin(range.limit) : std::string(err.message()));
      }
    }
    // A running registry always knows its built-in sources; none at all means that no
    // calendar service answered on the bus.
    const ObjectList all(registry ? e_source_registry_list_sources(registry.get(), nullptr) : nullptr);
    if (registry && !all) unreachable = "couldn't reach the calendar service: none answered on the session bus";
    if (!unreachable.empty()) {
      if (hasUserCalendars(*range.home)) return fail(unreachable);
      return ClientFound{false, unreachable};
    }

    const ObjectList calendars(e_source_registry_list_enabled(registry.get(), E_SOURCE_EXTENSION_CALENDAR));
    for (GList* l = calendars.get(); l != nullptr; l = l->next) {
      // Each calendar has its own time; one that can't be read in it fails the whole read.
      CallDeadline deadline(range.limit);
      ESource* source = E_SOURCE(l->data);
      auto read = readCalendarSource(source, range.from, range.to, range.zone, deadline.cancellable(), events);
      if (!read) {
        const char* name = e_source_get_display_name(source);
        std::string why = deadline.ranOut() ? noAnswerWithin(range.limit) : read.error().text;
        if (why.empty()) why = "its reading was cut off";
        return fail("couldn't read the calendar \u201c" + std::string(name != nullptr ? name : "") + "\u201d: " + why);
      }
    }
    return ClientFound{calendars != nullptr, {}};
  }
};

}  // namespace

std::unique_ptr<CalendarClient> evolutionCalendars() { return std::make_unique<Evolution>(); }

}  // namespace lumetra::native
