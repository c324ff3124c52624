// The window's starting size and the application's menu items.
#include "shell/window_setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app_fixture.h"

using namespace lumetra;

TEST(StartSize, RememberedFrameCutToWholeNumbersElseDefault) {
  const struct {
    const char* name;
    bool remember;
    std::optional<Frame> frame;
    int w, h;
  } cases[] = {
      {"remembered", true, Frame{10, 20, 1000.7, 640.2}, 1000, 640},
      {"remembering off", false, Frame{10, 20, 1000.7, 640.2}, 1200, 800},
      {"no frame", true, std::nullopt, 1200, 800},
      {"nonsense frame", true, Frame{0, 0, 1e300, -5}, 1200, 800},
  };
  for (const auto& c : cases) {
    Device d;
    d.rememberWindow = c.remember;
    d.frame = c.frame;
    const WindowSize s = startSize(d);
    EXPECT_EQ(s.width, c.w) << c.name;
    EXPECT_EQ(s.height, c.h) << c.name;
  }
}

class Menu : public lumetra::testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // An opener that writes down the link it was given.
    opener = dir / "opener.sh";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (dir / "opened").string() << "'\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    options.opener = opener.string();
    options.timing.showFallback = std::chrono::hours(1);
  }
  const MenuCommand& item(const std::vector<MenuCommand>& menu, const std::string& label) {
    for (const auto& m : menu)
      if (m.label == label) return m;
    throw std::runtime_error("no menu item " + label);
  }

  std::filesystem::path opener;
};

TEST_F(Menu, ItemsAndShortcutsInOrder) {
  const auto menu = appMenu(app());
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& m : menu) seen.emplace_back(m.label, m.accel);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Reload Page", "CmdOrCtrl+R"}, {"Open in browser", "CmdOrCtrl+Shift+O"}, {"Check for Updates…", ""},
      {"", ""},                       {"Sign In…", ""},                         {"Sign Out", ""}};
  EXPECT_EQ(seen, expected);
}

TEST_F(Menu, ReloadPageAsksThePageToReload) {
  start();
  item(appMenu(app()), "Reload Page").run();
  EXPECT_EQ(window.events().back().name, "reload");
}

TEST_F(Menu, OpenInBrowserOpensTheDesk) {
  start();
  item(appMenu(app()), "Open in browser").run();
  // It runs on a task of its own; the task group's end means it has finished.
  TearDown();
  std::ifstream in(dir / "opened");
  std::string opened((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(opened, "http://127.0.0.1:9/desk");
}
