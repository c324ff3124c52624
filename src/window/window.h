#pragma once
// The window shell: one GTK window around a WebKitGTK view that shows the page built into
// the program, with the application's menu, the bound operations and the pushed events.
// This header includes no GTK or WebKit header.
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "shell/app_menu.h"
#include "shell/window_size.h"
#include "window/page_bundle.h"

namespace lumetra {

class App;

struct WindowOptions {
  std::string title = "Lumetra";
  int width = kDefaultWindowSize.width, height = kDefaultWindowSize.height;
  int minWidth = 720, minHeight = 480;
  std::string aboutTitle = "Lumetra";
  std::string aboutMessage = "A workplace where people and agents are peers on shared things.";
  std::string version;
  // The "Lumetra" submenu's own items; About and Quit follow them.
  std::vector<MenuCommand> menu;
  const PageBundle* page = nullptr;
  // Logs every bridge call, every delivered event and the window's showing (info level).
  bool testLog = false;
};

// The window shell's name, the message of its error record.
inline constexpr const char* kWindowShellName = "gtk";

// Which shell of the user's session this process is.
enum class Instance {
  first,       // the one shell of the session: it goes on to run the window
  handedOver,  // another shell runs; it was asked to bring its window to the front
  running,     // another shell runs and couldn't be reached (no session bus)
};

// Opens the display and claims the application id on the session bus, so that one shell
// runs per user session. Without a session bus, a lock file in `lockDir` does the same job
// (no lock when it is empty). Call once, before runWindow. An error when there is no
// display.
Result<Instance> claimInstance(const std::filesystem::path& lockDir);

// Builds the window and runs it until the user quits. Calls app.startup(ctx) on a task as
// soon as the window exists and app.domReady(ctx) when the page's document is ready.
// An error when the window can't be shown at all (no display).
Result<> runWindow(App& app, const WindowOptions& options, std::stop_token ctx);

}  // namespace lumetra
