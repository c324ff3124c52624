// The window-title watcher and the request for the access it needs, over the fake platform.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <mutex>
#include <thread>

#include "native/fake/fake_platform.h"
#include "shell/app.h"
#include "shell/credentials.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/temp_dir.h"

using namespace lumetra;
using namespace std::chrono_literals;
using lumetra::test::eventually;
namespace fs = std::filesystem;

namespace {

class Recorder final : public WindowShell {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
  }
  void show() override {}
  void setTitle(const std::string&) override {}
  void setSize(int, int) override {}
  void center() override {}
  RecordedFrame frame() const override { return {}; }
  RecordedFrame waitFrame(std::stop_token, std::int32_t) const override { return {}; }
  void setFrame(const Frame&) override {}
  void watchFrame() override {}
  Result<void> setCookie(const std::string&, const std::string&, const std::string&) override { return {}; }
  struct Dialog {
    std::string type, title, message;
    std::vector<std::string> buttons;
  };
  // Answers with the first button unless told otherwise.
  Result<std::string> dialog(std::string_view type, const std::string& title, const std::string& message,
                             const std::vector<std::string>& buttons) override {
    std::lock_guard lock(mu_);
    dialogs_.push_back({std::string(type), title, message, buttons});
    if (dialogFails_) return fail("the window is gone");
    if (answer_) return *answer_;
    return buttons.empty() ? std::string() : buttons.front();
  }
  void answerDialogsWith(std::string label) {
    std::lock_guard lock(mu_);
    answer_ = std::move(label);
  }
  void failDialogs() {
    std::lock_guard lock(mu_);
    dialogFails_ = true;
  }
  std::vector<Dialog> dialogs() const {
    std::lock_guard lock(mu_);
    return dialogs_;
  }

  std::vector<Json> of(std::string_view event) const {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& [e, p] : events_) {
      if (e == event) out.push_back(p);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<Dialog> dialogs_;
  std::optional<std::string> answer_;
  bool dialogFails_ = false;
};

class Titles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "config");
  }
  void TearDown() override {
    app_.reset();
  }

  App& app(std::string settingsOpener = "") {
    AppOptions o;
    o.service = "http://127.0.0.1:9";
    o.configDir = dir_ / "config";
    o.credentials = memoryCredentialStore();
    o.platform = platform;
    o.settingsOpener = settingsOpener.empty() ? (dir_ / "settings").string() : settingsOpener;
    o.timing.titlesTick = 20ms;
    o.timing.titlesGrace = 300ms;
    app_ = std::make_unique<App>(std::move(o), std::make_shared<Logger>([](std::string_view) {}, LogLevel::info));
    return *app_;
  }

  // Events reach the window only after start-up. Start-up with a context that has already
  // ended lets its tasks end at once, so the only watcher is the one a test runs.
  void eventsOn(App& a) {
    a.attachWindow(&window_);
    std::stop_source ended;
    ended.request_stop();
    a.startup(ended.get_token());
    a.joinTasks();
    window_.clear();
  }

  // A stand-in settings program that records its arguments and answers with `body`.
  void settingsProgram(const std::string& body) {
    const fs::path p = dir_ / "settings";
    std::ofstream(p) << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << (dir_ / "runs").string() << "'\necho >> '"
                     << (dir_ / "runs").string() << "'\n"
                     << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string runs() const { return test::readFile(dir_ / "runs"); }

  std::vector<bool> titlePushes() const {
    std::vector<bool> out;
    for (const Json& s : window_.of("status")) out.push_back(s.at("titles").get<bool>());
    return out;
  }
  std::vector<std::pair<std::string, std::string>> lines() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Json& l : window_.of("console")) out.emplace_back(l.at("level"), l.at("text"));
    return out;
  }

  test::TempDir tmp_;
  fs::path dir_;
  std::shared_ptr<fake::FakePlatform> platform = std::make_shared<fake::FakePlatform>();
  Recorder window_;
  std::unique_ptr<App> app_;
};

using Lines = std::vector<std::pair<std::string, std::string>>;

TEST_F(Titles, StartWithAccessGranted) {
  App& a = app();
  eventsOn(a);
  platform->setTrusted(true);
  std::stop_source stop;
  std::jthread watcher([&] { a.watchTitles(stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return !titlePushes().empty(); }));
  // Several passes without a change: nothing more.
  ASSERT_TRUE(eventually([&] { return platform->trustedCalls(false) >= 5; }));
  stop.request_stop();
  watcher.join();
  EXPECT_EQ(titlePushes(), std::vector<bool>{true});
  EXPECT_EQ(lines(), (Lines{{"info", "Window titles are on."}}));
  EXPECT_TRUE(a.GetStatus().titles);
  EXPECT_EQ(platform->trustedCalls(true), 0) << "the watcher never prompts";
}

TEST_F(Titles, StartWithoutAccess) {
  App& a = app();
  eventsOn(a);
  platform->setTrusted(false);
  std::stop_source stop;
  std::jthread watcher([&] { a.watchTitles(stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return platform->trustedCalls(false) >= 5; }));
  stop.request_stop();
  watcher.join();
  EXPECT_EQ(titlePushes(), std::vector<bool>{false});
  EXPECT_EQ(lines(), Lines{});
  EXPECT_FALSE(a.GetStatus().titles);
}

TEST_F(Titles, StartWhereTheFrontWindowCantBeSeen) {
  App& a = app();
  eventsOn(a);
  platform->setTrusted(false);
  const std::string advice = "Can't see which application is in front on this desktop. It is seen on X11.";
  platform->setAdvice(advice);
  std::stop_source stop;
  std::jthread watcher([&] { a.watchTitles(stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return !lines().empty(); }));
  const int calls = platform->trustedCalls(false);
  ASSERT_TRUE(eventually([&] { return platform->trustedCalls(false) >= calls + 5; }));
  EXPECT_EQ(lines(), (Lines{{"warn", advice}})) << "said once, at start";

  platform->setTrusted(true);
  ASSERT_TRUE(eventually([&] { return titlePushes().size() == 2; }));
  stop.request_stop();
  watcher.join();
  EXPECT_EQ(lines(), (Lines{{"warn", advice}, {"info", "Window titles are on."}}));
  EXPECT_EQ(titlePushes(), (std::vector<bool>{false, true}));
}

// A desktop's source that gets its first answer a moment after start: titles come on, and
// no advice says they can't.
TEST_F(Titles, StartWhileTheDesktopsFirstAnswerIsComing) {
  App& a = app();
  eventsOn(a);
  platform->setTrusted(false);
  platform->setAdvice("Can't see which application is in front: Lumetra's GNOME Shell extension is off.");
  std::stop_source stop;
  std::jthread watcher([&] { a.watchTitles(stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return platform->trustedCalls(false) >= 2; }));
  platform->setTrusted(true);
  ASSERT_TRUE(eventually([&] { return titlePushes().size() == 2; }));
  std::this_thread::sleep_for(400ms);  // past the grace
  stop.request_stop();
  watcher.join();
  EXPECT_EQ(lines(), (Lines{{"info", "Window titles are on."}}));
  EXPECT_EQ(titlePushes(), (std::vector<bool>{false, true}));
}

TEST_F(Titles, AccessRemovedAndGrantedAgain) {
  App& a = app();
  eventsOn(a);
  platform->setTrusted(true);
  std::stop_source stop;
  std::jthread watcher([&] { a.watchTitles(stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return titlePushes().size() == 1; }));

  platform->setTrusted(false);
  ASSERT_TRUE(eventually([&] { return titlePushes().size() == 2; }));
  EXPECT_FALSE(a.GetStatus().titles);

  platform->setTrusted(true);
  ASSERT_TRUE(eventually([&] { return titlePushes().size() == 3; }));
  const int calls = platform->trustedCalls(false);
  ASSERT_TRUE(eventually([&] { return platform->trustedCalls(false) >= calls + 3; }));
  stop.request_stop();
  watcher.join();

  EXPECT_EQ(titlePushes(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(lines(), (Lines{{"info", "Window titles are on."},
                            {"warn", "Window titles are off: the desktop no longer tells Lumetra which window is in front."},
                            {"info", "Window titles are on."}}));
  EXPECT_TRUE(a.GetStatus().titles);
}

TEST_F(Titles, EndsWithTheContext) {
  App& a = app();
  std::stop_source stop;
  std::jthread watcher([&] { a.watchTitles(stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return platform->trustedCalls(false) >= 1; }));
  const auto before = Clock::now();
  stop.request_stop();
  watcher.join();
  EXPECT_LT(Clock::now() - before, 1s);
}

constexpr const char* kOpened =
    "The desktop's accessibility settings are open. Titles start within a few seconds once the desktop tells "
    "Lumetra which window is in front, no restart needed.";

TEST_F(Titles, AllowWhileTrustedDoesNothing) {
  settingsProgram("exit 0");
  App& a = app();
  platform->setTrusted(true);
  a.AllowTitles();
  EXPECT_EQ(platform->trustedCalls(true), 1);
  EXPECT_EQ(runs(), "");
  EXPECT_TRUE(a.GetConsole().empty());
}

TEST_F(Titles, AllowOpensTheSettingsWithOneArgument) {
  settingsProgram("exit 0");
  App& a = app();
  a.attachWindow(&window_);
  platform->setTrusted(false);
  a.AllowTitles();
  EXPECT_TRUE(window_.dialogs().empty()) << "nothing to set up here: nothing to ask";
  EXPECT_EQ(platform->trustedCalls(true), 1);
  EXPECT_EQ(runs(), "gnome-universal-access-panel|\n");
  const auto console = a.GetConsole();
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console[0].level, "info");
  EXPECT_EQ(console[0].text, kOpened);
  EXPECT_FALSE(a.GetStatus().titles) << "the watcher, not the request, changes the status";
}

TEST_F(Titles, AllowReturnsWhenTheSettingsProgramHasStartedThePanel) {
  // The launcher starts a panel that keeps its output, and exits: the panel isn't waited for.
  const fs::path panelPid = dir_ / "panel.pid";
  settingsProgram("sleep 60 &\necho $! > '" + panelPid.string() + "'");
  std::jthread allow;  // joined after the panel below has been ended
  struct EndPanel {
    fs::path pidFile;
    ~EndPanel() {
      int pid = 0;
      std::ifstream in(pidFile);
      if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
    }
  } endPanel{panelPid};
  App& a = app();
  platform->setTrusted(false);
  std::atomic<bool> returned{false};
  allow = std::jthread([&] {
    a.AllowTitles();
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return returned.load(); })) << "held until the panel ended";
  int panel = 0;
  std::ifstream(panelPid, std::ios::in) >> panel;
  ASSERT_GT(panel, 0);
  EXPECT_EQ(::kill(panel, 0), 0);
  EXPECT_EQ(a.GetConsole().at(0).text, kOpened);
}

TEST_F(Titles, AllowWhenTheSettingsProgramFails) {
  settingsProgram("echo 'no such panel' >&2; exit 2");
  App& a = app();
  platform->setTrusted(false);
  a.AllowTitles();
  auto console = a.GetConsole();
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console[0].level, "warn");
  EXPECT_EQ(console[0].text, "Couldn't open the desktop's settings: exit status 2: no such panel");

  App& missing = app((dir_ / "no-such-program").string());
  missing.AllowTitles();
  console = missing.GetConsole();
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console[0].level, "warn");
  EXPECT_TRUE(console[0].text.starts_with("Couldn't open the desktop's settings: ")) << console[0].text;
  EXPECT_FALSE(missing.GetStatus().titles);
}

// Where the desktop lets the shell set up the access itself (GNOME Shell's extension), the
// outcome is said and no settings program runs.
TEST_F(Titles, AllowSetsUpWhatTheDesktopNeedsWhereItCan) {
  using Outcome = native::TitlesSetup::Outcome;
  struct Case {
    Outcome outcome;
    std::string problem;
    std::string level, text;
  };
  const std::vector<Case> cases = {
      {Outcome::on, "", "info",
       "The Lumetra extension for GNOME Shell is installed and on; titles start within a few seconds, no restart "
       "needed."},
      {Outcome::nextLogin, "", "info",
       "The Lumetra extension for GNOME Shell is installed and turned on; it takes effect at your next login. Log "
       "out and back in, and titles start."},
      {Outcome::failed, "GNOME Shell's settings aren't installed", "warn",
       "Couldn't turn on the Lumetra extension for GNOME Shell: GNOME Shell's settings aren't installed"},
  };
  settingsProgram("exit 0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform = std::make_shared<fake::FakePlatform>();
    platform->setTrusted(false);
    platform->setSetup({c.outcome, c.problem});
    App& a = app();
    a.attachWindow(&window_);  // the person agrees (the first button)
    a.AllowTitles();
    EXPECT_EQ(platform->setupCalls(), 1);
    const auto console = a.GetConsole();
    ASSERT_EQ(console.size(), 1u);
    EXPECT_EQ(console[0].level, c.level);
    EXPECT_EQ(console[0].text, c.text);
    EXPECT_FALSE(a.GetStatus().titles) << "the watcher, not the request, changes the status";
  }
  EXPECT_EQ(runs(), "");
}

TEST_F(Titles, AllowWhileTrustedSetsNothingUp) {
  App& a = app();
  platform->setTrusted(true);
  platform->setSetup({native::TitlesSetup::Outcome::nextLogin, ""});
  a.AllowTitles();
  EXPECT_EQ(platform->setupCalls(), 0);
  EXPECT_TRUE(a.GetConsole().empty());
}

// Installing and turning on GNOME Shell's extension is the person's choice, asked in the
// window's own dialog: the page's request alone sets nothing up. Each row is an answer
// (or no dialog at all), with what must follow.
TEST_F(Titles, AllowSetsUpOnlyWhatThePersonAgreesTo) {
  struct Row {
    const char* what;
    std::function<void(Recorder&)> answer;  // null: no window to ask in
    bool setUp;
  };
  const std::vector<Row> rows = {
      {"Cancel", [](Recorder& w) { w.answerDialogsWith("Cancel"); }, false},
      {"the dialog closed without a button", [](Recorder& w) { w.answerDialogsWith(""); }, false},
      {"the dialog failed", [](Recorder& w) { w.failDialogs(); }, false},
      {"no window to ask in", nullptr, false},
      {"Turn On", [](Recorder& w) { w.answerDialogsWith("Turn On"); }, true},
  };
  settingsProgram("exit 0");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    platform = std::make_shared<fake::FakePlatform>();
    platform->setTrusted(false);
    platform->setSetup({native::TitlesSetup::Outcome::on, ""});
    Recorder window;
    App& a = app();
    if (row.answer) {
      row.answer(window);
      a.attachWindow(&window);
    }
    a.AllowTitles();
    EXPECT_EQ(platform->setupCalls(), row.setUp ? 1 : 0);
    const auto console = a.GetConsole();
    std::vector<std::string> said;
    for (const auto& l : console) said.push_back(l.text);
    if (row.setUp) {
      EXPECT_EQ(said, std::vector<std::string>{"The Lumetra extension for GNOME Shell is installed and on; titles "
                                               "start within a few seconds, no restart needed."});
    } else {
      EXPECT_EQ(said, std::vector<std::string>{});
    }
    EXPECT_FALSE(a.GetStatus().titles);
    const auto dialogs = window.dialogs();
    EXPECT_EQ(dialogs.size(), row.answer ? 1u : 0u);
    if (row.answer && !dialogs.empty()) {
      EXPECT_EQ(dialogs[0].type, "question");
      EXPECT_EQ(dialogs[0].title, "Turn on window titles?");
      EXPECT_EQ(dialogs[0].message,
                "Lumetra adds a small extension to GNOME Shell that tells Lumetra, and no other program, which window "
                "is in front and its title. You can remove it at any time in GNOME's Extensions app.");
      EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"Turn On", "Cancel"}));
    }
    app_.reset();  // before the window it was given
  }
  EXPECT_EQ(runs(), "") << "no settings program instead";
}

}  // namespace
