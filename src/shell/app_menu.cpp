#include "shell/app_menu.h"

#include "shell/app.h"
#include "shell/app_id.h"
#include "shell/autostart.h"

namespace lumetra {

namespace {

// Runs `fn` as a new task once start-up has set the context; before that, nothing.
void onTask(App& app, std::function<void(std::stop_token)> fn) {
  const std::stop_token ctx = app.context();
  if (!ctx.stop_possible()) return;
  app.go(ctx, std::move(fn));
}

}  // namespace

std::vector<MenuCommand> appMenu(App& app) {
  return {
      {"Reload Page", "CmdOrCtrl+R", [&app] { app.Reload(); }},
      // The opener waits for the desktop's link handler, so it runs beside the window.
      {"Open in browser", "CmdOrCtrl+Shift+O", [&app] { onTask(app, [&app](std::stop_token) { app.OpenInBrowser(); }); }},
      {"Check for Updates…", "", [&app] { onTask(app, [&app](std::stop_token ctx) { app.updates().check(ctx, true); }); }},
      {"", "", nullptr},
      {"Sign In…", "", [&app] { app.SignIn(); }},  // starts its own task
      {"Sign Out", "", [&app] { onTask(app, [&app](std::stop_token) { app.SignOut(); }); }},
      {"", "", nullptr},
      // The autostart entry, read again each time the menu opens. Off until turned on.
      {"Open at Login", "",
       [&app] {
         const auto file = autostartFile(kApplicationId);
         const bool on = !autostartOn(file);
         if (auto r = setAutostart(file, on, runningProgram()); !r)
           app.say("warn", std::string(on ? "Couldn't turn on Open at Login: " : "Couldn't turn off Open at Login: ") +
                               r.error().text);
       },
       [] { return autostartOn(autostartFile(kApplicationId)); }},
  };
}

}  // namespace lumetra
