// KWin's own cases for its source (the cases it shares with the other desktops are in
// front_desktop_test.cpp): its script loaded for the life of the source, calls taken from
// that script alone, and KWin's empty reports before an activation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktops/front_desktop.h"
#include "support/eventually.h"

using namespace lumetra;
using namespace lumetra::test;

namespace {

class KWinFront : public FrontDesktop {};

TEST_P(KWinFront, LoadsItsScriptWhileItRunsAndUnloadsItAtTheEnd) {
  ASSERT_TRUE(kwin_->start());
  source_ = native::kwinSource(log_.logger());
  ASSERT_TRUE(eventually([&] { return source_->trusted(); }));
  EXPECT_TRUE(kwin_->scriptLoaded("lumetra-front-window"));

  source_.reset();
  EXPECT_FALSE(kwin_->scriptLoaded("lumetra-front-window"));
}

// KWin names a Wayland window's desktop file after its app id whether or not one is
// installed: the window is named through the entries as on every other desktop.
TEST_P(KWinFront, NamesAWindowByTheEntryItsAppIdMatches) {
  const auto applications = kwin_->runDir().parent_path() / "data" / "applications";
  writeFile(applications / "org.demo.LumetraGamma.desktop",
            "[Desktop Entry]\nType=Application\nName=Gamma Notes\nExec=true\n");
  writeFile(applications / "demo-delta.desktop",
            "[Desktop Entry]\nType=Application\nName=Delta Web\nExec=true\nStartupWMClass=lumetra-test-delta\n");
  ASSERT_TRUE(kwin_->start());
  source_ = native::kwinSource(log_.logger());
  ASSERT_NE(source_, nullptr);
  ASSERT_TRUE(eventually([&] { return source_->trusted(); }));
  struct Row {
    const char *appId, *title, *entry, *name;
  } rows[] = {
      {"lumetragamma", "Gamma page", "org.demo.LumetraGamma", "Gamma Notes"},     // the last part of the entry's id
      {"lumetra-test-delta", "Delta page", "demo-delta", "Delta Web"},           // its StartupWMClass
      {"lumetra-test-alpha", "Alpha page", "lumetra-test-alpha", "Alpha Notes"},  // an installed id stays
  };
  std::vector<std::unique_ptr<Proc>> windows;
  for (const Row& r : rows) windows.push_back(kwin_->window(r.appId, r.title));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const native::FrontWindow want{rows[i].entry, rows[i].name, rows[i].title, windows[i]->pid()};
    ASSERT_TRUE(eventually([&] { return kwin_->activate(rows[i].title) && front() == want; }))
        << rows[i].appId << ": " << (front() ? front()->appId + " / " + front()->appName : "none");
  }
}

TEST_P(KWinFront, RefusesCallsFromAnyoneButKWin) {
  ASSERT_TRUE(kwin_->start());
  source_ = native::kwinSource(log_.logger());
  auto alpha = kwin_->window("lumetra-test-alpha", "Alpha draft");
  ASSERT_TRUE(eventually([&] { return kwin_->activate("Alpha draft") && frontIs("Alpha draft"); }));

  for (GVariant* args : {g_variant_new("(sssss)", "evil", "evil", "", "Forged", "1"),
                         g_variant_new("(ssssss)", "", "evil", "evil", "", "Forged", "1")}) {
    GVariant* r = kwin_->caller().call("com.lumetra.Shell.KWin", "/com/lumetra/Shell/KWin", "com.lumetra.Shell.KWin",
                                       "Activated", args);
    EXPECT_EQ(r, nullptr);
    if (r != nullptr) g_variant_unref(r);
  }
  EXPECT_TRUE(frontIs("Alpha draft"));
}

// Any program of the session may load a script into KWin, and that script's calls come from
// KWin too: only the calls that carry the token of the script the source loaded count. After
// each forged call the window in front changes its title, which the source's own script
// reports after it: once the source has the new title it has seen the forged call.
TEST_P(KWinFront, RefusesAnotherScriptsCallsThroughKWin) {
  ASSERT_TRUE(kwin_->start());
  source_ = native::kwinSource(log_.logger());
  auto alpha = kwin_->window("lumetra-test-alpha", "Alpha draft");
  ASSERT_TRUE(eventually([&] { return kwin_->activate("Alpha draft") && frontIs("Alpha draft"); }));

  const std::string call = "callDBus(\"com.lumetra.Shell.KWin\", \"/com/lumetra/Shell/KWin\", \"com.lumetra.Shell.KWin\", "
                           "\"Activated\", ";
  struct Row {
    const char* what;
    std::string args;
  };
  const std::vector<Row> rows = {
      {"no token", "\"evil\", \"evil\", \"\", \"Forged\", \"1\""},
      {"an empty token", "\"\", \"evil\", \"evil\", \"\", \"Forged\", \"1\""},
      {"a wrong token", "\"00112233445566778899aabbccddeeff\", \"evil\", \"evil\", \"\", \"Forged\", \"1\""},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto before = source_->changes();
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(kwin_->run(call + row.args + ");\n"));
    const std::string title = "Alpha " + std::to_string(++n);
    alpha->send(title);
    ASSERT_TRUE(eventually([&] { return frontIs(title); }));
    EXPECT_EQ(source_->changes(), *before + 1) << "the forged window was taken for the front one";
  }
}

// KWin reports "no window" just before an activation (6.3 before every one, 5.27 between
// some): the source never shows that as the window in front, so each switch is one change
// of what it reads. Once the new window is read, both reports have come.
TEST_P(KWinFront, AnEmptyActivationRightBeforeARealOneIsNoChange) {
  ASSERT_TRUE(kwin_->start());
  source_ = native::kwinSource(log_.logger());
  auto alpha = kwin_->window("lumetra-test-alpha", "Alpha draft");
  auto beta = kwin_->window("lumetra-test-beta", "Beta sheet");
  ASSERT_TRUE(eventually([&] { return kwin_->activate("Beta sheet") && frontIs("Beta sheet"); }));
  ASSERT_TRUE(eventually([&] { return kwin_->activate("Alpha draft") && frontIs("Alpha draft"); }));

  struct Row {
    const char* what;
    std::string script;
    const char* title;
  };
  const std::vector<Row> rows = {
      {"KWin's own switch", KWin::activation("Beta sheet"), "Beta sheet"},
      {"and back", KWin::activation("Alpha draft"), "Alpha draft"},
      {"no window first, then a switch in the same script",
       "if (workspace.windowActivated) workspace.activeWindow = null; else workspace.activeClient = null;\n" +
           KWin::activation("Beta sheet"),
       "Beta sheet"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto before = source_->changes();
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(kwin_->run(row.script));
    ASSERT_TRUE(eventually([&] { return frontIs(row.title); }));
    EXPECT_EQ(source_->changes(), *before + 1) << "\"no window\" was shown on the way";
  }
}

// The name the script calls, held by another program before the source starts: the source
// doesn't wait for it and loads no script, whose calls would reach that program.
TEST_P(KWinFront, LoadsNoScriptWhileAnotherProgramHoldsItsName) {
  ASSERT_TRUE(kwin_->start());
  ASSERT_TRUE(kwin_->caller().own("com.lumetra.Shell.KWin"));
  source_ = native::kwinSource(log_.logger());
  ASSERT_TRUE(eventually([&] { return log_.has("another program holds the bus name"); }));
  EXPECT_TRUE(log_.has("another program holds the bus name com.lumetra.Shell.KWin, which the Lumetra script for KWin "
                       "calls; the script isn't loaded and the front window can't be seen"));
  // A window comes up and is activated meanwhile, time enough for a script to be loaded.
  auto alpha = kwin_->window("lumetra-test-alpha", "Alpha draft");
  ASSERT_TRUE(eventually([&] { return kwin_->activate("Alpha draft"); }));
  EXPECT_FALSE(kwin_->scriptLoaded("lumetra-front-window"));
  EXPECT_FALSE(source_->trusted());
  EXPECT_FALSE(source_->front({}).has_value());
}

INSTANTIATE_TEST_SUITE_P(Desktops, KWinFront, ::testing::ValuesIn(desktopCases({BusDesktop::kwin})), caseName);

}  // namespace
