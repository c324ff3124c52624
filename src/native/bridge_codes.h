#pragma once
// What the C bridge's numbers mean: the system's own codes, as a layer written for macOS
// passes them through (EventKit's and CoreLocation's authorization statuses, the
// Accessibility API's error codes), read as the platform's types.
#include <cstdint>

#include "native/platform.h"

namespace lumetra::native {

// cal_status: 0 not yet asked, 3 full access; restricted (1), denied (2) and write-only
// access (4) count as refused.
Access calendarAccessOf(std::int32_t status);
// loc_status: 0 not yet asked, 3 and 4 allowed (always, while in use); anything else
// refused.
Access locationAccessOf(std::int32_t status);
// ax_window's error code beside no text: the API disabled (-25211) is no trust, an
// illegal argument (-25201) no such process, no value (-25212) no window, the rest no
// answer.
NoWindowText noWindowTextOf(std::int32_t err);
// ax_setup's answer: 1 on, 2 on from the next login, below 0 failed, else nothing.
TitlesSetup::Outcome setupOutcomeOf(std::int32_t answer);

}  // namespace lumetra::native
