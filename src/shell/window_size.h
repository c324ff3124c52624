#pragma once
// The window's size at start and after a reset, and which stored frames a window may take.
// Platform-free.
#include "shell/device_file.h"

namespace lumetra {

struct WindowSize {
  int width = 1200;
  int height = 800;
};
// The size a window starts with when none is remembered, and the one a reset gives back.
inline constexpr WindowSize kDefaultWindowSize{};

// A stored frame that a window can take: every number finite, the size at least 1 and at
// most 100000, the place within a million of the origin. Any other frame (a file edited
// by hand, a number written by something else) is never applied.
bool applicable(const Frame& frame);

// The remembered frame's width and height cut to whole numbers when remembering is on
// and a frame is stored; else 1200 by 800.
WindowSize startSize(const Device& device);

}  // namespace lumetra
