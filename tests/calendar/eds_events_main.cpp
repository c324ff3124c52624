// Prints what the Linux bridge's cal_events gives for a range: the JSON text, or "null"
// and, on a line of its own, the reason it gave.
// The tests run it inside a session bus of its own, with a home folder of their making.
//   calendar_eds_events FROM TO [LIMIT_MS]   (seconds of Unix time; the read limit)
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "native/bridge.h"
#include "native/linux/calendar.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s FROM TO [LIMIT_MS]\n", argv[0]);
    return 2;
  }
  if (argc == 4) lumetra::native::setCalendarReadLimit(std::chrono::milliseconds(std::atoll(argv[3])));
  char* problem = nullptr;
  char* text = cal_events(std::strtod(argv[1], nullptr), std::strtod(argv[2], nullptr), &problem);
  std::fputs(text != nullptr ? text : "null", stdout);
  if (problem != nullptr) std::printf("\n%s", problem);
  lumetra_free(text);
  lumetra_free(problem);
  return 0;
}
