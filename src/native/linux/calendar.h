#pragma once
// The Linux calendar layer's one setting beyond the bridge.
#include <chrono>

namespace lumetra::native {

// How long cal_events may spend on opening the source registry, and on each calendar
// (60 s unless set); a calendar not read in that time makes it answer null.
void setCalendarReadLimit(std::chrono::milliseconds limit);

}  // namespace lumetra::native
