#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app_fixture.h"
#include "support/browser_opener.h"
#include "support/eventually.h"
#include "support/files.h"

using namespace lumetra;
using lumetra::test::AppTest;

namespace {

using lumetra::test::readFile;

}  // namespace

using StatusJson = AppTest;

TEST_F(StatusJson, FreshStatusHasNullOnlineAndNoCurrent) {
  options.service = "https://svc.example";
  EXPECT_EQ(dumpJson(app().GetStatus().toJson()),
            R"({"service":"https://svc.example","online":null,"held":0,"sent":0,"titles":false,)"
            R"("page":"https://svc.example","signin":""})");
}

TEST_F(StatusJson, FullStatusKeepsMemberOrder) {
  app().update([](Status& s) {
    s.online = false;
    s.held = 2;
    s.sent = 5;
    s.titles = true;
    s.current = Focus{SysTime(std::chrono::seconds(1700000000)), "Editor", "", "notes.md", ""};
    s.signin = "waiting";
    s.who = "Ada";
    s.code = "ABCD-EFGH";
    s.verify = "https://svc.example/verify";
    s.problem = "x";
  });
  const Json j = app().GetStatus().toJson();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"service", "online", "held", "sent", "titles", "current", "page", "signin",
                                            "who", "code", "verify", "problem"}));
  EXPECT_EQ(dumpJson(j["current"]).find("bundleId"), std::string::npos);
  EXPECT_EQ(j["online"], false);
}

using Console = AppTest;

TEST_F(Console, KeepsTheNewest200Lines) {
  for (int i = 1; i <= 201; ++i) app().say("info", "line " + std::to_string(i));
  const auto lines = app().GetConsole();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front().text, "line 2");
  EXPECT_EQ(lines.back().text, "line 201");
}

TEST_F(Console, LinesAreLoggedAtInfoWithTheirOwnLevel) {
  app().say("warn", "Couldn't save the window setting: disk full");
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" level=INFO msg=console level=warn text=\"Couldn't save the window setting: disk full\""),
            std::string::npos)
      << lines[0];
  const Json line = app().GetConsole()[0].toJson();
  std::vector<std::string> keys;
  for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "level", "text"}));
}

TEST_F(Console, NoteKeepsTheFirst300Bytes) {
  std::string text(299, 'a');
  text += "\xC3\xA9";  // a two-byte letter across the 300th byte is left out whole
  text += std::string(199, 'b');
  app().Note(text);
  const auto lines = app().GetConsole();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "warn");
  EXPECT_EQ(lines[0].text, std::string(299, 'a'));
  app().Note(std::string(500, 'c'));
  EXPECT_EQ(app().GetConsole()[1].text, std::string(300, 'c'));
}

using Events = AppTest;

TEST_F(Events, NothingIsPushedBeforeStartUp) {
  app().say("info", "early");
  app().update([](Status& s) { s.held = 1; });
  app().pushDevice();
  EXPECT_TRUE(window.events().empty());
  EXPECT_EQ(app().GetConsole().size(), 1u);
  EXPECT_EQ(app().GetStatus().held, 1);

  start();
  app().update([](Status& s) { s.sent = 3; });
  app().Reload();
  const auto status = window.events("status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload["sent"], 3);
  EXPECT_EQ(status[0].payload["held"], 1);
  ASSERT_EQ(window.events("reload").size(), 1u);
  EXPECT_TRUE(window.events("reload")[0].payload.is_null());
  // Start-up's own first line.
  ASSERT_EQ(window.events("console").size(), 1u);
  EXPECT_EQ(window.events("console")[0].payload["text"], "Shell started. Reporting to http://127.0.0.1:9");
}

TEST_F(Events, EveryUpdatePushesAlsoWithoutChange) {
  start();
  app().update([](Status&) {});
  app().update([](Status&) {});
  EXPECT_EQ(window.events("status").size(), 2u);
}

TEST_F(Events, ShowActsOnceAndTheFallbackShowsTheWindow) {
  options.timing.showFallback = std::chrono::milliseconds(20);
  start();
  ASSERT_TRUE(test::eventually([&] { return window.shows() > 0; }));
  EXPECT_EQ(window.shows(), 1);
  app().show();
  app().domReady(ctx());
  EXPECT_EQ(window.shows(), 1);
}

TEST_F(Events, PageTitle) {
  app().SetPageTitle("");
  EXPECT_EQ(window.title(), "Lumetra");
  app().SetPageTitle("Desk");
  EXPECT_EQ(window.title(), "Desk");
  EXPECT_NE(logText().find("msg=page title=Desk"), std::string::npos);
}

using Links = AppTest;

TEST_F(Links, SchemesAndLengthsDecideWhatOpens) {
  // A stand-in opener that records each link it is given.
  const auto record = dir / "opened.txt";
  const auto opener = dir / "opener.sh";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  options.opener = opener.string();

  const std::string long8000 = "https://x.example/" + std::string(8000 - 18, 'a');
  struct Case {
    std::string link;
    bool accepted;
  } cases[] = {
      {"mailto:ada@x.org", true},      {"https://x.example/a", true}, {"http://x.example", true},
      {"MAILTO:ada@x.org", false},     {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {long8000, true},                {long8000 + "a", false},
  };
  std::string want;
  for (const auto& c : cases) {
    EXPECT_EQ(app().OpenMail(c.link), c.accepted) << c.link.substr(0, 40);
    if (c.accepted) want += c.link + "\n";
  }
  EXPECT_EQ(readFile(record), want);
  const auto lines = consoleTexts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "refused to open a link that isn't mailto: or a web page"), 4);

  app().openURL("file:///etc/passwd");  // ignored without a word
  EXPECT_EQ(readFile(record), want);
  EXPECT_EQ(consoleTexts().size(), 4u);
  app().OpenInBrowser();
  EXPECT_TRUE(readFile(record).ends_with("http://127.0.0.1:9/desk\n"));
}

TEST_F(Links, OpenerFailureIsAWarning) {
  options.opener = "lumetra-no-such-opener";
  app().openURL("https://x.example");
  const auto lines = consoleTexts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Couldn't open https://x.example: ")) << lines[0];
  EXPECT_EQ(app().GetConsole()[0].level, "warn");
}

TEST_F(Links, TheOpenerIsWaitedForButNotTheBrowserItStarts) {
  const lumetra::test::BrowserOpener opener(dir.path());
  options.opener = opener.path();

  // As the menu does it: on a task of the application.
  std::atomic<bool> returned{false};
  app().go(ctx(), [&](std::stop_token) {
    app().OpenInBrowser();
    returned = true;
  });
  ASSERT_TRUE(lumetra::test::eventually([&] { return returned.load(); }))
      << "the opener was held until the browser it started ended";
  const int browser = opener.browser();
  ASSERT_GT(browser, 0);
  EXPECT_EQ(::kill(browser, 0), 0);
  EXPECT_TRUE(consoleTexts().empty());
  // Quitting: the context ends and the tasks are joined; the browser runs on.
  endContext();
  app().joinTasks();
  EXPECT_EQ(::kill(browser, 0), 0);
}

using Secrets = AppTest;

TEST_F(Secrets, TheTokenStaysInTheCredentialStore) {
  options.service = "https://svc.example";
  const std::string token = "tok-5f1c2e9a-never-shown";
  ASSERT_TRUE(signinStore().save("https://svc.example", token, "Ada", "ada@x.org"));
  start();
  HttpRequest req;
  app().client().authorize(req);
  EXPECT_EQ(req.headers.get("Authorization"), "Bearer " + token);
  app().say("info", "Signed in.");
  ASSERT_TRUE(device().update([](Device& d) { d.mail = true; }));

  std::string everything = logText() + dumpJson(app().GetStatus().toJson());
  for (const auto& l : app().GetConsole()) everything += dumpJson(l.toJson());
  for (const auto& e : window.events()) everything += dumpJson(e.payload);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file()) everything += readFile(entry.path());
  }
  EXPECT_EQ(everything.find(token), std::string::npos);
  EXPECT_EQ(*credentials->load("https://svc.example"), token);

  // No token for another service address: the request goes without one.
  HttpRequest other;
  ASSERT_TRUE(signinStore().save("https://elsewhere.example", token, "", ""));
  app().client().authorize(other);
  EXPECT_FALSE(other.headers.has("Authorization"));
}

// Each application answers from the platform and the window it was given, never from
// another's: two side by side, each row scripting the first and checking the second.
TEST(PlatformPerApp, AnApplicationAnswersFromItsOwnPlatformAndWindow) {
  using lumetra::test::FakeWindow;
  struct Side {
    test::TempDir dir;
    std::shared_ptr<fake::FakePlatform> platform = std::make_shared<fake::FakePlatform>();
    FakeWindow window;
    std::unique_ptr<App> app;
    explicit Side(bool withWindow) {
      AppOptions o;
      o.service = "http://127.0.0.1:9";
      o.opener = "true";
      o.configDir = dir / "Lumetra";
      o.credentials = memoryCredentialStore();
      o.platform = platform;
      o.startTasks = false;
      o.timing.answerWait = std::chrono::milliseconds(1);  // the wait for a prompt's answer ends at once
      o.timing.answerLooks = 1;
      app = std::make_unique<App>(std::move(o), std::make_shared<Logger>([](std::string_view) {}, LogLevel::info));
      if (withWindow) app->attachWindow(&window);
      (void)app->SetPlaces(true);
    }
  };
  const struct {
    const char* name;
    bool secondHasWindow;
    std::function<void(Side&)> script;  // the first side's platform and window
    std::function<void(const DeviceState&)> expectSecond;
  } rows[] = {
      {"calendar access", true, [](Side& s) { s.platform->setCalendarAccess(Access::granted); },
       [](const DeviceState& d) { EXPECT_EQ(d.calendarAccess, "off"); }},
      {"location access and the network", true,
       [](Side& s) {
         s.platform->setLocationAccess(Access::granted);
         s.platform->setWifi("Home");
       },
       [](const DeviceState& d) {
         EXPECT_EQ(d.placesAccess, "off");
         EXPECT_EQ(d.network, "");
       }},
      {"window titles", true, [](Side& s) { s.platform->setTrusted(false); },
       [](const DeviceState& d) { EXPECT_TRUE(d.titles); }},
      {"the window's frame", true, [](Side& s) { s.window.recordFrame(10, 20, 900, 700); },
       [](const DeviceState& d) { EXPECT_FALSE(d.frame); }},
      {"no window, no frame", false, [](Side& s) { s.window.recordFrame(10, 20, 900, 700); },
       [](const DeviceState& d) { EXPECT_FALSE(d.frame); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Side first(true);
    row.script(first);
    Side second(row.secondHasWindow);
    row.expectSecond(second.app->GetDevice());
  }
}
