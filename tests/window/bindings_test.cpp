// The operations bound to the page, called as the window shell calls them: by name, with
// the page's argument array, answered with JSON or an error. No display needed.
#include "shell/bindings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app_fixture.h"

using namespace lumetra;

namespace {

class Bindings : public lumetra::test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    options.opener = "true";
    options.timing.showFallback = std::chrono::hours(1);
  }
  Result<Json> call(std::string_view op, Json args = Json::array()) { return callBound(app(), op, args); }
};

// The page's script reaches the application only through bound operations: each one it
// names (call and fire in app.js, the settings table, run in index.html) must be in the
// table, or the page's call fails at run time.
TEST_F(Bindings, EveryOperationThePageCallsIsBound) {
  auto read = [](const char* name) {
    std::ifstream in(std::filesystem::path(LUMETRA_PAGE_DIR) / name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string script = read("app.js"), page = read("index.html");
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(page.empty());
  struct Site {
    const std::string& text;
    std::regex pattern;
  };
  // The settings table maps a key of the service's page to an operation: 'key: SetName'.
  const std::vector<Site> sites = {
      {script, std::regex(R"(\b(?:call|fire)\(\s*'([A-Za-z]+)')")},
      {script, std::regex(R"(^\s*[a-zA-Z]+:\s*'(Set[A-Za-z]+)',?\s*$)", std::regex::multiline)},
      {page, std::regex(R"(\brun\(\s*'([A-Za-z]+)'\s*\))")},
  };
  std::set<std::string> called;
  for (const Site& site : sites) {
    for (std::sregex_iterator m(site.text.begin(), site.text.end(), site.pattern), end; m != end; ++m)
      called.insert((*m)[1].str());
  }
  // Each kind of site was found: a pattern that stops matching must not pass unnoticed.
  for (const char* op : {"GetStatus", "SetCalendar", "SignIn"}) EXPECT_TRUE(called.contains(op)) << op;

  const std::vector<std::string> names = boundOperations();
  const std::set<std::string> bound(names.begin(), names.end());
  for (const std::string& op : called) {
    EXPECT_TRUE(bound.contains(op)) << op << " is called by the page but not bound";
    // And the dispatcher knows it: arguments that fit no operation are refused as such, not
    // as a name it doesn't know (nothing runs either way).
    auto r = call(op, Json::array({Json::array(), Json::array(), Json::array()}));
    ASSERT_FALSE(r) << op;
    EXPECT_NE(r.error().text, "no such operation") << op;
  }
}

TEST_F(Bindings, StatusAndConsoleAsThePageReadsThem) {
  app().say("info", "first");
  auto status = call("GetStatus");
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(status->dump(),
            R"({"service":"http://127.0.0.1:9","online":null,"held":0,"sent":0,"titles":false,)"
            R"("page":"http://127.0.0.1:9","signin":""})");
  auto lines = call("GetConsole");
  ASSERT_TRUE(lines);
  ASSERT_TRUE(lines->is_array());
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0]["text"], "first");
  EXPECT_EQ((*lines)[0]["level"], "info");

  // The page's start-up passes no arguments at all: null counts as none.
  EXPECT_TRUE(callBound(app(), "GetStatus", nullptr));
}

TEST_F(Bindings, EmptyConsoleIsAnEmptyList) {
  auto lines = call("GetConsole");
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->dump(), "[]");
}

TEST_F(Bindings, OperationsWithoutResultAnswerNull) {
  start();
  auto note = call("Note", Json::array({"page trouble"}));
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->is_null());
  EXPECT_EQ(app().GetConsole().back().level, "warn");
  EXPECT_EQ(app().GetConsole().back().text, "page trouble");

  ASSERT_TRUE(call("SetPageTitle", Json::array({""})));
  EXPECT_EQ(window.title(), "Lumetra");
  ASSERT_TRUE(call("SetPageTitle", Json::array({"Desk"})));
  EXPECT_EQ(window.title(), "Desk");

  auto reload = call("Reload");
  ASSERT_TRUE(reload);
  EXPECT_TRUE(reload->is_null());
  EXPECT_EQ(window.events().back().name, "reload");
}

TEST_F(Bindings, OpenMailAnswersWhetherTheLinkWasOpened) {
  const struct {
    std::string link;
    bool opened;
  } cases[] = {
      {"mailto:someone@example.com", true},
      {"https://example.com/page", true},
      {"MAILTO:someone@example.com", false},
      {"file:///etc/passwd", false},
      {"https://example.com/" + std::string(8000 - 20, 'a'), true},
      {"https://example.com/" + std::string(8001 - 20, 'a'), false},
  };
  for (const auto& c : cases) {
    auto r = call("OpenMail", Json::array({c.link}));
    ASSERT_TRUE(r) << c.link.substr(0, 40);
    EXPECT_EQ(*r, Json(c.opened)) << c.link.substr(0, 40);
  }
}

TEST_F(Bindings, DeviceStateHasEveryKeyButFrame) {
  auto d = call("GetDevice");
  ASSERT_TRUE(d) << d.error().text;
  for (const char* key : {"device", "rememberWindow", "titles", "calendar", "calendarAccess", "mail", "mailNote",
                          "places", "placesAccess", "network"})
    EXPECT_TRUE(d->contains(key)) << key;
  EXPECT_FALSE(d->contains("frame"));
}

TEST_F(Bindings, SettingsAnswerTheDeviceStateAndSavesTheirRecord) {
  auto places = call("SetPlaces", Json::array({false}));
  ASSERT_TRUE(places) << places.error().text;
  EXPECT_EQ((*places)["places"], false);
  EXPECT_TRUE(places->contains("rememberWindow"));

  // A refused save is a result, not a failed call: its problem, and no path.
  auto saved = call("SaveFile", Json::array({"/etc", "a.txt", "x"}));
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_FALSE(saved->contains("path"));
  EXPECT_EQ((*saved)["problem"], "Lumetra saves only inside your home folder: change it in Settings → Files.");
}

TEST_F(Bindings, ArgumentsMustFitTheOperation) {
  const struct {
    std::string op;
    Json args;
    std::string error;
  } cases[] = {
      {"Note", Json::array(), "Note: expects (text)"},
      {"Note", Json::array({42}), "Note: expects (text)"},
      {"Note", Json::array({"a", "b"}), "Note: expects (text)"},
      {"Note", Json::object(), "Note: expects (text)"},
      {"OpenMail", Json::array({nullptr}), "OpenMail: expects (text)"},
      {"GetStatus", Json::array({1}), "GetStatus: expects ()"},
      {"SetPlaces", Json::array({"yes"}), "SetPlaces: expects (boolean)"},
      {"SetMail", Json::array(), "SetMail: expects (boolean)"},
      {"SaveFile", Json::array({"~/Documents", "a.txt"}), "SaveFile: expects (text, text, text)"},
      {"Reload", "x", "Reload: expects ()"},
      {"getStatus", Json::array(), "no such operation"},
      {"", Json::array(), "no such operation"},
  };
  for (const auto& c : cases) {
    auto r = call(c.op, c.args);
    ASSERT_FALSE(r) << c.op << " " << c.args.dump();
    EXPECT_EQ(r.error().text, c.error) << c.op << " " << c.args.dump();
  }
  // Nothing was written by the refused calls.
  EXPECT_TRUE(app().GetConsole().empty());
}

}  // namespace
