#pragma once
// The front window on wlroots compositors (Sway, Hyprland, labwc, river, Wayfire…): a
// Wayland client of zwlr_foreign_toplevel_manager_v1 on a thread of its own, told of every
// toplevel's app id, title and state. The activated toplevel is kept in memory, named
// through the desktop's application entries (its app id standing for the X11 class), so a
// reading is a memory read. The protocol gives no process id: the pid stays 0.
#include <memory>
#include <stop_token>

#include "core/log.h"
#include "native/linux/front_thread.h"

namespace lumetra::native {

class WlrootsFront final : public ThreadFront {
 public:
  // Connects to the compositor of WAYLAND_DISPLAY (an absolute path or a name in
  // XDG_RUNTIME_DIR) from its thread; returns at once. Trusted while the compositor answers
  // and offers its toplevels.
  WlrootsFront(std::shared_ptr<Logger> log, Options options);
  explicit WlrootsFront(std::shared_ptr<Logger> log) : WlrootsFront(std::move(log), Options{}) {}
  ~WlrootsFront() override;

 private:
  class Connection;
  Result<Next> session(std::stop_token stop) override;
};

}  // namespace lumetra::native
