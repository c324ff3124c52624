#pragma once
// The application id: the name the shell is known by on the session bus and the desktop
// (its desktop entry, its autostart entry, its icon and its AppStream component).

namespace lumetra {

inline constexpr const char* kApplicationId = "com.lumetra.Shell";

}  // namespace lumetra
