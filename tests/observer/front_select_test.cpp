// The choice of the desktop interface at start, from the session's environment.
#include "native/linux/front_select.h"

#include <gtest/gtest.h>

using namespace lumetra::native;

namespace {

struct Case {
  const char* what;
  SessionFacts session;
  bool advertises;  // the compositor offers zwlr_foreign_toplevel_manager_v1
  Desktop want;
  bool asked;  // whether the compositor had to be asked
};

TEST(ChooseDesktop, FromTheSession) {
  const Case cases[] = {
      {"X session", {.display = ":0", .sessionType = "x11"}, false, Desktop::x11, false},
      {"DISPLAY only", {.display = ":1"}, true, Desktop::x11, false},
      {"X session with a stray WAYLAND_DISPLAY", {.display = ":0", .waylandDisplay = "wayland-0", .sessionType = "x11"}, true, Desktop::x11, false},
      {"GNOME on Wayland with Xwayland", {.display = ":0", .waylandDisplay = "wayland-0", .sessionType = "wayland", .currentDesktop = "ubuntu:GNOME"}, false, Desktop::gnome, false},
      {"KDE Plasma on Wayland", {.display = ":1", .waylandDisplay = "wayland-0", .currentDesktop = "KDE"}, false, Desktop::kwin, false},
      {"Sway", {.waylandDisplay = "wayland-1", .currentDesktop = "sway"}, true, Desktop::wlroots, true},
      {"Hyprland with Xwayland", {.display = ":0", .waylandDisplay = "wayland-1", .currentDesktop = "Hyprland"}, true, Desktop::wlroots, true},
      {"a compositor without the protocol", {.waylandDisplay = "wayland-0", .currentDesktop = "weston"}, false, Desktop::none, true},
      {"nothing at all", {}, true, Desktop::none, false},
      {"forced", {.display = ":0", .forced = "wlroots"}, false, Desktop::wlroots, false},
      {"forced, any case", {.waylandDisplay = "wayland-0", .currentDesktop = "GNOME", .forced = "KWin"}, false, Desktop::kwin, false},
      {"forced to an unknown name", {.display = ":0", .forced = "mutter"}, false, Desktop::x11, false},
      {"a desktop named only in part", {.waylandDisplay = "wayland-0", .currentDesktop = "GNOME-Flashback"}, false, Desktop::none, true},
  };
  for (const Case& c : cases) {
    bool asked = false;
    const Desktop got = chooseDesktop(c.session, [&] {
      asked = true;
      return c.advertises;
    });
    EXPECT_EQ(desktopName(got), desktopName(c.want)) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
  }
}

TEST(ChooseDesktop, AdviceSaysWhatTheUserCanDo) {
  EXPECT_EQ(adviceFor(Desktop::x11, true, true), "");
  EXPECT_EQ(adviceFor(Desktop::wlroots, true, true), "");
  const std::string unsupported = adviceFor(Desktop::none, false, false);
  EXPECT_EQ(unsupported.rfind("Can't see which application is in front on this desktop. ", 0), 0u);
  for (const char* d : {"X11", "GNOME", "KDE Plasma", "Sway"}) EXPECT_NE(unsupported.find(d), std::string::npos) << d;
  EXPECT_NE(adviceFor(Desktop::gnome, true, false).find("extension is off"), std::string::npos);
  EXPECT_NE(adviceFor(Desktop::gnome, false, false).find("this build can't ask this desktop"), std::string::npos);
}

}  // namespace
