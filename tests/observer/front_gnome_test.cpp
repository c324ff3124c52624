// GNOME Shell's own cases for its source (the cases it shares with the other desktops are
// in front_desktop_test.cpp): the extension speaking to the Lumetra shell alone, and the
// words for each reason the Shell keeps it from answering.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktops/front_desktop.h"
#include "native/linux/gnome_extension.h"
#include "support/eventually.h"

using namespace lumetra;
using namespace lumetra::test;
namespace fs = std::filesystem;

namespace {

class GnomeFront : public FrontDesktop {};

// The extension speaks to the Lumetra shell alone (here this test's process owns its name):
// another program of the session can neither ask it nor overhear it, and while nobody owns
// the name it answers nobody. The source still hears every change.
TEST_P(GnomeFront, OnlyTheShellHearsOfWindows) {
  ASSERT_TRUE(gnome_->prepare({}));
  ASSERT_TRUE(gnome_->start());
  source_ = native::gnomeSource(log_.logger());
  auto alpha = gnome_->window("lumetra-test-alpha", "Alpha draft", false);
  ASSERT_TRUE(eventually([&] { return gnome_->activate("Alpha draft") && frontIs("Alpha draft"); }));

  // Another program's call, as `gdbus call` makes it: its output and whether it succeeded.
  int calls = 0;
  const auto otherProgramsGet = [&] {
    const std::string log = "get-" + std::to_string(++calls) + ".log";
    auto get = gnome_->program({"gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                                "/com/lumetra/FrontWindow", "--method", "com.lumetra.FrontWindow.Get"},
                               log);
    EXPECT_TRUE(eventually([&] { return !get->running(); }));
    return gnome_->output(log);
  };
  const auto ownGet = [&] {
    GVariant* r = gnome_->caller().call("org.gnome.Shell", "/com/lumetra/FrontWindow", "com.lumetra.FrontWindow",
                                        "Get", nullptr);
    if (r != nullptr) g_variant_unref(r);
    return r != nullptr;
  };

  struct Row {
    const char* what;
    std::function<void()> check;
  };
  const std::vector<Row> rows = {
      {"another program's Get is refused",
       [&] {
         const std::string out = otherProgramsGet();
         EXPECT_NE(out.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << out;
         EXPECT_EQ(out.find("Alpha"), std::string::npos) << out;
       }},
      {"another program that subscribes to the Shell's signals hears no title; the source hears every change",
       [&] {
         auto monitor = gnome_->program({"stdbuf", "-oL", "gdbus", "monitor", "--session", "--dest", "org.gnome.Shell"},
                                        "monitor.log");
         ASSERT_TRUE(eventually([&] { return gnome_->output("monitor.log").find("is owned by") != std::string::npos; }));
         for (const char* title : {"Alpha secret plan", "Alpha final"}) {
           alpha->send(title);
           ASSERT_TRUE(eventually([&] { return frontIs(title); })) << title;
         }
         ASSERT_TRUE(gnome_->mark("all told"));
         ASSERT_TRUE(eventually([&] { return gnome_->output("monitor.log").find("all told") != std::string::npos; }));
         const std::string heard = gnome_->output("monitor.log");
         EXPECT_EQ(heard.find("Alpha"), std::string::npos) << heard;
         EXPECT_EQ(heard.find("com.lumetra.FrontWindow"), std::string::npos) << heard;
       }},
      {"while nobody owns the shell's name, even this process is refused",
       [&] {
         ASSERT_TRUE(ownGet()) << "answered while this process owns it";
         ASSERT_TRUE(gnome_->caller().release(kShellBusName));
         EXPECT_FALSE(ownGet());
         // A source that starts now is refused, and says why.
         LogLines log{LogLevel::info};
         auto late = native::gnomeSource(log.logger());
         ASSERT_TRUE(eventually([&] { return log.has("answers only the program that holds the bus name com.lumetra.Shell"); }));
         EXPECT_FALSE(late->trusted());
         EXPECT_FALSE(late->front({}).has_value());
         late.reset();
         ASSERT_TRUE(gnome_->caller().own(kShellBusName));
         EXPECT_TRUE(ownGet());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.check();
  }
}

TEST_P(GnomeFront, TurnedOffUntilInstalledThenOnNowWhenTheShellKnowsIt) {
  ASSERT_TRUE(gnome_->prepare({.installed = true, .enabled = false}));
  ASSERT_TRUE(gnome_->start());
  source_ = native::gnomeSource(log_.logger());
  ASSERT_TRUE(eventually([&] { return log_.has("without the Lumetra extension"); }));
  EXPECT_FALSE(source_->trusted());
  EXPECT_FALSE(source_->front({}).has_value());

  auto state = native::installGnomeExtension();
  ASSERT_TRUE(state.has_value()) << state.error().text;
  EXPECT_EQ(*state, native::ExtensionState::on);
  ASSERT_TRUE(eventually([&] { return source_->trusted(); }));
}

// Where the Shell keeps the extension from answering, the log and the console say why, each
// case in words of its own, and titles stay off.
TEST_P(GnomeFront, SaysWhyTheShellKeepsTheExtensionFromAnswering) {
  struct Row {
    const char* what;
    ShellSetup setup;
    const char* log;
    const char* advice;
  };
  const std::vector<Row> rows = {
      {"out of date: its metadata doesn't list this Shell", {.versions = "\"42\""},
       "keeps the Lumetra extension off as out of date", "keeps Lumetra's extension off as out of date"},
      {"an error: it fails to load",
       {.extensionJs = "throw new Error('broken on purpose');\n"},
       "couldn't load the Lumetra extension", "couldn't load Lumetra's extension"},
      {"installed but turned off", {.enabled = false},
       "it is turned off in GNOME's Extensions app", "is turned off in GNOME's Extensions app"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    gnome_ = std::make_unique<Gnome>(GetParam().place);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", gnome_->busAddress().c_str(), 1);
    ASSERT_TRUE(gnome_->prepare(row.setup));
    ASSERT_TRUE(gnome_->start());
    LogLines log{LogLevel::info};
    auto source = native::gnomeSource(log.logger());
    ASSERT_TRUE(eventually([&] { return log.has(row.log); })) << row.log;
    EXPECT_NE(source->advice().find(row.advice), std::string::npos) << source->advice();
    EXPECT_FALSE(log.has("extension answers"));
    EXPECT_FALSE(source->trusted());
    EXPECT_FALSE(source->front({}).has_value());
  }
}

TEST_P(GnomeFront, InstalledWhileTheShellRunsTakesEffectAtTheNextLogin) {
  ASSERT_TRUE(gnome_->prepare({.installed = false, .enabled = false}));
  ASSERT_TRUE(gnome_->start());
  source_ = native::gnomeSource(log_.logger());

  auto state = native::installGnomeExtension();
  ASSERT_TRUE(state.has_value()) << state.error().text;
  EXPECT_EQ(*state, native::ExtensionState::nextLogin);
  const fs::path dir = native::gnomeExtensionDir(gnome_->dataHome());
  EXPECT_NE(readFile(dir / "metadata.json").find("\"" + std::to_string(gnome_->major()) + "\""), std::string::npos);
  EXPECT_NE(readFile(gnome_->configHome() / "glib-2.0" / "settings" / "keyfile").find(native::kGnomeExtensionUuid),
            std::string::npos);
  EXPECT_FALSE(source_->trusted());

  // The next login: a new Shell loads it from the start.
  gnome_->stop();
  ASSERT_TRUE(gnome_->start());
  ASSERT_TRUE(eventually([&] { return source_->trusted(); }));
}

INSTANTIATE_TEST_SUITE_P(Desktops, GnomeFront, ::testing::ValuesIn(desktopCases({BusDesktop::gnome})), caseName);

}  // namespace
