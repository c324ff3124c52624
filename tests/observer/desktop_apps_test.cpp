#include "native/linux/desktop_apps.h"
#include "native/linux/front_naming.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"

using namespace lumetra::native;
namespace fs = std::filesystem;

namespace {

class Desktop : public testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
  }

  void entry(const std::string& dir, const std::string& rel, const std::string& body) {
    const fs::path p = root_ / dir / "applications" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
  }
  fs::path dir(const std::string& d) const { return root_ / d; }

  lumetra::test::TempDir tmp_;
  fs::path root_;
};

TEST_F(Desktop, MatchesWmClassToEntries) {
  entry("sys", "debian-xterm.desktop",
        "# comment\n[Desktop Entry]\nName=XTerm\nName[de]=XTerm DE\nType=Application\nStartupWMClass=XTerm\n");
  entry("sys", "debian-uxterm.desktop", "[Desktop Entry]\nName=UXTerm\nType=Application\nStartupWMClass=UXTerm\n");
  entry("sys", "firefox-esr.desktop", "[Desktop Entry]\nType=Application\nName=Firefox ESR\n");
  entry("sys", "firefox.desktop", "[Desktop Entry]\nType=Application\nName=Firefox\n");
  entry("sys", "org.gnome.Nautilus.desktop", "[Desktop Entry]\nType=Application\nName=Files\n");
  entry("sys", "org.kde.dolphin.desktop", "[Desktop Entry]\nType=Application\nName=Dolphin\n");
  entry("sys", "kde4/okular.desktop", "[Desktop Entry]\nType=Application\nName=Okular\\sViewer\nStartupWMClass=okular\n");
  entry("sys", "link.desktop", "[Desktop Entry]\nType=Link\nName=A link\nStartupWMClass=Linky\n");
  entry("sys", "other.desktop", "[Other Group]\nName=Wrong\n[Desktop Entry]\nType=Application\nName=Other\n");

  DesktopApps apps({dir("sys")});
  struct Case {
    const char *instance, *cls;
    std::optional<std::string> id, name;
  } cases[] = {
      {"xterm", "XTerm", "debian-xterm", "XTerm"},           // StartupWMClass, the class
      {"UXTerm", "XTerm", "debian-uxterm", "UXTerm"},        // StartupWMClass, the instance first
      {"Navigator", "firefox", "firefox", "Firefox"},        // id equal to the class
      {"org.gnome.Nautilus", "Org.gnome.Nautilus", "org.gnome.Nautilus", "Files"},  // id, any case
      {"dolphin", "dolphin", "org.kde.dolphin", "Dolphin"},  // last part of a reverse-domain id
      {"okular", "okular", "kde4-okular", "Okular Viewer"},  // id from a subfolder; escapes
      {"other", "Other", "other", "Other"},                  // keys of the other group ignored
      {"linky", "Linky", std::nullopt, std::nullopt},        // not an application
      {"gimp", "Gimp", std::nullopt, std::nullopt},
      {"", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = apps.match(c.instance, c.cls);
    ASSERT_EQ(m.has_value(), c.id.has_value()) << c.instance << "/" << c.cls;
    if (m) {
      EXPECT_EQ(m->id, *c.id) << c.cls;
      EXPECT_EQ(m->name, *c.name) << c.cls;
    }
  }
}

TEST_F(Desktop, EarlierFoldersWinAndHiddenEntriesHide) {
  entry("home", "firefox.desktop", "[Desktop Entry]\nType=Application\nName=My Firefox\n");
  entry("home", "gimp.desktop", "[Desktop Entry]\nType=Application\nName=GIMP\nHidden=true\n");
  entry("sys", "firefox.desktop", "[Desktop Entry]\nType=Application\nName=Firefox\n");
  entry("sys", "gimp.desktop", "[Desktop Entry]\nType=Application\nName=GNU Image Manipulation Program\n");
  DesktopApps apps({dir("home"), dir("missing"), dir("sys")});
  EXPECT_EQ(apps.match("Navigator", "firefox")->name, "My Firefox");
  EXPECT_FALSE(apps.match("gimp", "Gimp"));
}

// A window is named the same whichever desktop describes it. KWin gives a Wayland window's
// app id as its desktop file's name whether or not such a file is installed; GNOME gives an
// id (and a name) only for an application it found installed.
TEST_F(Desktop, AWindowIsNamedAlikeOnEveryDesktop) {
  entry("home", "org.demo.Notes.desktop", "[Desktop Entry]\nType=Application\nName=Demo Notes\n");
  entry("home", "accounts.desktop", "[Desktop Entry]\nType=Application\nName=Demo Accounts\n");
  entry("home", "demo-web.desktop",
        "[Desktop Entry]\nType=Application\nName=Demo Browser App\nStartupWMClass=browser\n");
  DesktopApps apps({dir("home")});
  struct Case {
    const char* what;
    DesktopWindowFacts facts;
    std::string appId, appName;
  } cases[] = {
      // What X11 and wlroots give: a class, or an app id.
      {"x11", {.instance = "notes", .className = "Notes"}, "org.demo.Notes", "Demo Notes"},
      {"x11 by StartupWMClass", {.instance = "browser", .className = "Browser"}, "demo-web", "Demo Browser App"},
      {"x11 by id", {.instance = "accounts", .className = "Accounts"}, "accounts", "Demo Accounts"},
      // KWin: a desktop file name that names no installed entry is the window's app id.
      {"kwin, app id of no entry", {.appId = "notes", .instance = "desktop_test_window", .className = "notes"},
       "org.demo.Notes", "Demo Notes"},
      {"kwin, app id of no entry, by StartupWMClass",
       {.appId = "browser", .instance = "desktop_test_window", .className = "browser"}, "demo-web", "Demo Browser App"},
      {"kwin, with .desktop", {.appId = "browser.desktop", .className = "browser"}, "demo-web", "Demo Browser App"},
      {"kwin, an installed entry", {.appId = "accounts", .className = "accounts"}, "accounts", "Demo Accounts"},
      {"kwin, an installed entry in another case", {.appId = "Accounts", .className = "Accounts"}, "Accounts",
       "Demo Accounts"},
      {"kwin, nothing installed matches", {.appId = "gimp", .className = "gimp"}, "gimp", "gimp"},
      // GNOME: its id and name are of an application it found, and stay.
      {"gnome", {.appId = "org.demo.Notes.desktop", .appName = "Demo Notes", .className = "notes"}, "org.demo.Notes",
       "Demo Notes"},
      {"gnome, its own name", {.appId = "org.gnome.Notes", .appName = "Notes", .className = "notes"},
       "org.gnome.Notes", "Notes"},
  };
  for (const auto& c : cases) {
    const FrontWindow w = nameWindow(apps, c.facts);
    EXPECT_EQ(w.appId, c.appId) << c.what;
    EXPECT_EQ(w.appName, c.appName) << c.what;
  }
}

TEST_F(Desktop, FoldersFromTheEnvironment) {
  setenv("XDG_DATA_HOME", "/home/u/.data", 1);
  setenv("XDG_DATA_DIRS", "/opt/share::relative:/usr/share", 1);
  EXPECT_EQ(DesktopApps::dataDirsFromEnvironment(),
            (std::vector<fs::path>{"/home/u/.data", "/opt/share", "/usr/share"}));
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_DATA_DIRS");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(DesktopApps::dataDirsFromEnvironment(),
            (std::vector<fs::path>{"/home/u/.local/share", "/usr/local/share", "/usr/share"}));
  setenv("XDG_DATA_HOME", "relative/data", 1);  // not an absolute path: ignored
  EXPECT_EQ(DesktopApps::dataDirsFromEnvironment(),
            (std::vector<fs::path>{"/home/u/.local/share", "/usr/local/share", "/usr/share"}));
  unsetenv("XDG_DATA_HOME");
}

// One rule names the window in front for every desktop: the desktop's own application id
// when it gives one (GNOME Shell, KWin), else the X11 class (X11, and Wayland's app id on
// wlroots, which stands for both parts of it).
TEST_F(Desktop, NamesTheFrontWindowByOneRuleForEveryDesktop) {
  entry("sys", "org.example.Alpha.desktop", "[Desktop Entry]\nType=Application\nName=Alpha Editor\n");
  entry("sys", "debian-xterm.desktop", "[Desktop Entry]\nType=Application\nName=XTerm\nStartupWMClass=XTerm\n");
  entry("sys", "org.codeberg.dnkl.foot.desktop", "[Desktop Entry]\nType=Application\nName=Foot\n");
  DesktopApps apps({dir("sys")});
  const auto wayland = [](const char* appId) { return DesktopWindowFacts{.instance = appId, .className = appId}; };
  struct Row {
    const char* what;
    DesktopWindowFacts facts;
    const char *id, *name;
  } rows[] = {
      {"the desktop's id, its entry's name", {.appId = "org.example.Alpha.desktop"}, "org.example.Alpha", "Alpha Editor"},
      {"the desktop's id and its own name", {.appId = "org.example.Alpha", .appName = "Alpha (Shell)"},
       "org.example.Alpha", "Alpha (Shell)"},
      {"the desktop's id, kept though the class matches another entry",
       {.appId = "lumetra-test-beta", .instance = "xterm", .className = "XTerm"}, "lumetra-test-beta", "lumetra-test-beta"},
      {"an X11 class by StartupWMClass", {.instance = "xterm", .className = "XTerm"}, "debian-xterm", "XTerm"},
      {"an X11 class no entry matches", {.instance = "beta", .className = "Beta"}, "Beta", "Beta"},
      {"an X11 instance without a class", {.instance = "gamma"}, "gamma", "gamma"},
      {"a Wayland app id, the entry's id whatever the case", wayland("Org.Example.Alpha"), "org.example.Alpha",
       "Alpha Editor"},
      {"a Wayland app id, the last part of a reverse-domain id", wayland("foot"), "org.codeberg.dnkl.foot", "Foot"},
      {"a Wayland app id no entry matches", wayland("delta"), "delta", "delta"},
      {"no id at all", wayland(""), "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DesktopWindowFacts facts = row.facts;
    facts.title = "T";
    facts.pid = 7;
    EXPECT_EQ(nameWindow(apps, facts), (FrontWindow{row.id, row.name, "T", 7}));
  }
}

}  // namespace
