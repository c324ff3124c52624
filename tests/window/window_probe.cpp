// The window shell with the tests' page (probe_page/) instead of the window's own, and a
// status change pushed every 200 ms, so that tests see "status" events reach the page.
#include <cstdlib>
#include <memory>
#include <stop_token>

#include "core/context.h"
#include "native/linux/desktop_platform.h"
#include "shell/app.h"
#include "shell/app_menu.h"
#include "shell/config_dir.h"
#include "window/window.h"

namespace lumetra {
extern const PageBundle kProbePage;
}

int main() {
  using namespace lumetra;
  auto log = std::make_shared<Logger>(LogLevel::info);
  AppOptions options;
  options.service = serviceAddress();
  options.configDir = configFolder();
  options.platform = native::desktopPlatform();
  static App app(std::move(options), log);

  WindowOptions window;
  window.width = 900;
  window.height = 600;
  window.menu = appMenu(app);
  window.page = &kProbePage;
  window.testLog = true;

  static std::stop_source ctx;
  app.go(ctx.get_token(), [](std::stop_token st) {
    while (sleepFor(st, std::chrono::milliseconds(200))) app.update([](Status& s) { ++s.held; });
  });
  auto r = runWindow(app, window, ctx.get_token());
  if (!r) log->error(kWindowShellName, {{"err", r.error().text}});
  std::fflush(nullptr);
  std::_Exit(r ? 0 : 1);
}
