// Prints what the Linux platform's calendars give for a range: the JSON text, or "null"
// and, on a line of its own, the reason it gave (or the note beside the text).
// The tests run it inside a session bus of its own, with a home folder of their making.
//   calendar_eds_events FROM TO [LIMIT_MS]   (seconds of Unix time; the read limit)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "native/linux/calendar.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s FROM TO [LIMIT_MS]\n", argv[0]);
    return 2;
  }
  if (argc == 4) lumetra::native::setCalendarReadLimit(std::chrono::milliseconds(std::atoll(argv[3])));
  const auto from = static_cast<std::time_t>(std::floor(std::strtod(argv[1], nullptr)));
  const auto to = static_cast<std::time_t>(std::ceil(std::strtod(argv[2], nullptr)));
  const auto read = lumetra::native::readDesktopCalendars(from, to);
  std::fputs(read ? read->json.c_str() : "null", stdout);
  const std::string problem = read ? read->note : read.error().text;
  if (!problem.empty()) std::printf("\n%s", problem.c_str());
  return 0;
}
