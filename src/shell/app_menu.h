#pragma once
// The application's own menu items, which the program hands the window shell. Platform-free.
#include <functional>
#include <string>
#include <vector>

namespace lumetra {

class App;

// One item of the application's menu. An empty label is a separator. `accel` is written
// "CmdOrCtrl+Shift+O" (modifiers, then the key); empty for none. An item with `checked`
// is a check item that shows what it answers, read again whenever the menu opens and
// after each run.
struct MenuCommand {
  std::string label;
  std::string accel;
  std::function<void()> run;
  std::function<bool()> checked;
};

// The "Lumetra" submenu's items, in order. Each runs where its action belongs: in the
// menu callback or on a new task of the application.
std::vector<MenuCommand> appMenu(App& app);

}  // namespace lumetra
