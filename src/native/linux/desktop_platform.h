#pragma once
// The platform on a Linux desktop.
#include <memory>

#include "native/platform.h"

namespace lumetra::native {

// Window titles and what is in front from the desktop's front-window source (chosen once,
// at the first call that needs it), its set-up where the shell can do it (GNOME Shell's
// extension), the calendars of every calendar client, the Wi-Fi network from
// NetworkManager. No permission gate stands before the calendars or the Wi-Fi network's
// name on Linux: every program of the user may read them, so both accesses are granted and
// there is never anything to request.
std::shared_ptr<Platform> desktopPlatform();

}  // namespace lumetra::native
