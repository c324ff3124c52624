// Calendars on Linux: those of every calendar client on this computer (Evolution Data
// Server over the session bus, Thunderbird's profiles, KOrganizer's iCalendar files), read
// afresh on each call of cal_events, nothing kept afterwards. Its answer is the whole
// window or nothing: a calendar left out would read as events that are gone.
#include "native/linux/calendar.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "native/bridge.h"
#include "native/linux/calendar_clients.h"

namespace lumetra::native {

namespace {

std::atomic<std::chrono::milliseconds::rep> readLimitMs{60000};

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
    auto read = lumetra::native::readCalendarClients(
        static_cast<std::time_t>(std::floor(from)), static_cast<std::time_t>(std::ceil(to)),
        std::chrono::milliseconds(lumetra::native::readLimitMs.load()), lumetra::native::CalendarHome::fromEnvironment());
    if (read) {
      if (problem != nullptr && !read->note.empty()) *problem = lumetra::native::copyOut(read->note);
      return lumetra::native::copyOut(read->events);
    }
    why = read.error().text;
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
