#pragma once
// Window titles on Linux, from the front-window source chosen at start.
#include <cstdint>

#include "native/platform.h"

namespace lumetra::native {

// Whether the chosen source sees the front window and its title now.
bool titlesTrusted();
// The title of process `pid`'s window: under X11 its active window, else its topmost
// managed one; elsewhere the front window's while it is that process's. No document.
WindowTextResult windowText(std::int32_t pid);

// Under X11 (x11Trusted, front_x11.h): the title of the process's active window, else of
// its topmost managed one.
WindowTextResult x11WindowText(std::int32_t pid);

}  // namespace lumetra::native
