// Calendars on Linux: not yet read.
#include "native/bridge.h"

extern "C" {

char* cal_events(double, double) { return nullptr; }

void cal_request(void) {}

// No permission gate stands before the desktop's calendars: full access (3).
int32_t cal_status(void) { return 3; }

}  // extern "C"
