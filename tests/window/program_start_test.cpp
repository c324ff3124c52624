// What the program sets up at start: the window's starting size, the application's menu
// items, the autostart entry, the one instance and the command line.
#include "shell/app_menu.h"
#include "shell/window_size.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "shell/autostart.h"
#include "shell/command_line.h"
#include "shell/instance_lock.h"

#include "app_fixture.h"
#include "support/files.h"
#include "support/scoped_env.h"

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

class Menu : public lumetra::test::AppTest {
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
      {"", ""},                       {"Sign In…", ""},                         {"Sign Out", ""},
      {"", ""},                       {"Open at Login", ""}};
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

namespace {

using lumetra::test::ScopedEnv;
using lumetra::test::readFile;

}  // namespace

TEST_F(Menu, OpenAtLoginWritesAndRemovesTheAutostartEntry) {
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  const auto entry = dir / "config" / "autostart" / "com.lumetra.Shell.desktop";
  start();
  const auto menu = appMenu(app());
  const MenuCommand& login = item(menu, "Open at Login");
  ASSERT_TRUE(login.checked);

  // Off until the user turns it on.
  EXPECT_FALSE(login.checked());
  login.run();
  ASSERT_TRUE(std::filesystem::exists(entry));
  EXPECT_TRUE(login.checked());
  const std::string text = readFile(entry);
  EXPECT_NE(text.find("Exec=" + runningProgram() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos) << text;
  // The desktop's own check of the entry, where the tool is installed.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0) << text;
  }

  login.run();
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(login.checked());

  // What the desktop's own settings left there is what the item shows.
  std::ofstream(entry) << autostartEntry("/usr/bin/lumetra");
  EXPECT_TRUE(login.checked());
  std::ofstream(entry) << autostartEntry("/usr/bin/lumetra") << "Hidden=true\n";
  EXPECT_FALSE(login.checked());
  for (const auto& line : consoleTexts()) EXPECT_EQ(line.find("Open at Login"), std::string::npos) << line;
}

TEST_F(Menu, OpenAtLoginThatCantBeWrittenSaysSo) {
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  // The autostart folder's place is taken by a file.
  std::filesystem::create_directories(dir / "config");
  std::ofstream(dir / "config" / "autostart") << "not a folder";
  start();
  const auto menu = appMenu(app());
  item(menu, "Open at Login").run();
  EXPECT_FALSE(item(menu, "Open at Login").checked());
  int said = 0;
  for (const auto& line : consoleTexts()) said += line.starts_with("Couldn't turn on Open at Login: ") ? 1 : 0;
  EXPECT_EQ(said, 1);
}

TEST(Autostart, ExecNamesTheProgramAsOneArgument) {
  const struct {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/usr/bin/lumetra", "Exec=/usr/bin/lumetra\n"},
      {"/opt/my apps/lumetra", "Exec=\"/opt/my apps/lumetra\"\n"},
      {"/home/a$b/100%/lumetra", "Exec=\"/home/a\\\\$b/100%%/lumetra\"\n"},
  };
  for (const auto& c : cases) {
    const std::string entry = autostartEntry(c.program);
    EXPECT_NE(entry.find(c.exec), std::string::npos) << c.program << "\n" << entry;
  }
}

TEST(InstanceLockFile, OneHolderAtATime) {
  lumetra::test::TempDir dir;
  const auto path = dir / "Lumetra" / "instance.lock";
  auto first = InstanceLock::take(path);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->held());
  auto second = InstanceLock::take(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->held());
  *first = InstanceLock();  // the first lets go
  auto third = InstanceLock::take(path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->held());
  // A folder where the file should be is an error, not a held lock.
  std::filesystem::create_directories(dir / "taken" / "instance.lock");
  EXPECT_FALSE(InstanceLock::take(dir / "taken" / "instance.lock"));
}

TEST(CommandLineOptions, AnswersOrStarts) {
  const struct {
    std::vector<const char*> args;
    bool run;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {{}, true, 0, "", ""},
      {{"--version"}, false, 0, "lumetra 0.1.0\n", ""},
      {{"--help"}, false, 0, "Usage: lumetra [--help | --version]\n", ""},
      {{"-h"}, false, 0, "Usage: lumetra [--help | --version]\n", ""},
      {{"--verbose"}, false, 2, "", "lumetra: unknown option '--verbose'\nTry 'lumetra --help' for more information.\n"},
      {{"https://example.org"}, false, 2, "", "lumetra: unexpected argument 'https://example.org'\n"},
      {{"--help", "--version"}, false, 2, "", "lumetra: give one option at a time\n"},
      {{"--version", "-x"}, false, 2, "", "lumetra: unknown option '-x'\n"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"lumetra"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandLine got = readCommandLine(static_cast<int>(argv.size()), argv.data(), "0.1.0");
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(got.run, c.run) << name;
    EXPECT_EQ(got.status, c.status) << name;
    EXPECT_TRUE(got.out.starts_with(c.out)) << name << ": " << got.out;
    EXPECT_TRUE(got.err.starts_with(c.err)) << name << ": " << got.err;
    if (*c.out == '\0') {
      EXPECT_EQ(got.out, "") << name;
    }
    if (*c.err == '\0') {
      EXPECT_EQ(got.err, "") << name;
    }
  }
  // The help names the address it reads and where the settings and the log are.
  const std::string help = helpText();
  for (const char* part : {"LUMETRA_URL", "https://lumetra.app", "~/.config/Lumetra", "standard error", "Open at Login"})
    EXPECT_NE(help.find(part), std::string::npos) << part;
}
