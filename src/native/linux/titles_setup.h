#pragma once
// Setting up window titles where the shell can do it itself: GNOME Shell under Wayland.
#include "native/platform.h"

namespace lumetra::native {

// Whether the desktop's front-window source is GNOME Shell's, which needs the shell's own
// extension installed and turned on.
bool titlesNeedSetup();
// Installs the extension for the user and turns it on there; nothing elsewhere.
TitlesSetup setUpTitles();

}  // namespace lumetra::native
