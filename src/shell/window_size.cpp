#include "shell/window_size.h"

#include <cmath>

namespace lumetra {

bool applicable(const Frame& frame) {
  // Written so that a NaN fails every test.
  const auto within = [](double v, double low, double high) { return v >= low && v <= high; };
  return within(frame.x, -1e6, 1e6) && within(frame.y, -1e6, 1e6) && within(std::trunc(frame.w), 1, 100000) &&
         within(std::trunc(frame.h), 1, 100000);
}

WindowSize startSize(const Device& device) {
  // A stored frame too small or too large to be a window's keeps the default.
  if (!device.rememberWindow || !device.frame || !applicable(*device.frame)) return {};
  return {static_cast<int>(std::trunc(device.frame->w)), static_cast<int>(std::trunc(device.frame->h))};
}

}  // namespace lumetra
