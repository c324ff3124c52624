// The service's API without sign-in: health, moments and their checks, pages and assets,
// settings, the download feed, misbehaviour on request and bodies that aren't what they
// should be.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/checks.h"
#include "fixture.h"

namespace lumetra::service::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ApiTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceOptions o;
    o.testEndpoints = true;
    o.version = "0.2.0";
    start(o);
  }
};

TEST_F(ApiTest, HealthAndSignInOff) {
  auto h = get("/healthz");
  EXPECT_EQ(h.code, 200);
  EXPECT_EQ(h.body, "ok\n");
  auto app = get("/api/app");
  EXPECT_EQ(app.code, 200);
  EXPECT_EQ(app.body, R"({"signin":false})");
  // With sign-in off there is no code to hand out.
  EXPECT_EQ(post("/api/app/signin", "").code, 409);
}

TEST_F(ApiTest, MomentsAreStoredWholeAndInOrder) {
  for (const char* title : {"one", "two", "three"}) {
    auto m = parsed(kMoment);
    m["focus"]["title"] = title;
    auto r = post("/api/moments", m.dump());
    EXPECT_EQ(r.code, 201) << r.body;
  }
  auto all = stored();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["title"], "one");
  EXPECT_EQ(all[1]["title"], "two");
  EXPECT_EQ(all[2]["title"], "three");
  EXPECT_EQ(all[0]["app"], "XTerm");
  EXPECT_EQ(all[0]["at"], "2026-03-04T09:05:00.5+01:00");
  EXPECT_EQ(all[0]["endedAt"], "2026-03-04T09:06:10+01:00");
  EXPECT_EQ(all[0]["owner"], "");
  EXPECT_FALSE(all[0].contains("tokenId"));
  // The body is kept as it came, members the service doesn't read included.
  auto withExtra = parsed(kMoment);
  withExtra["extra"] = {{"kept", true}};
  ASSERT_EQ(post("/api/moments", withExtra.dump()).code, 201);
  EXPECT_EQ(stored()[3]["body"]["extra"]["kept"], true);
}

TEST_F(ApiTest, MalformedMomentsAreRefusedWithAReason) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"no at", [](auto& m) { m.erase("at"); }, "at is missing"},
      {"at not a time", [](auto& m) { m["at"] = "yesterday"; }, "at must be a date-time"},
      {"at a number", [](auto& m) { m["at"] = 5; }, "at must be a date-time"},
      {"no endedAt", [](auto& m) { m.erase("endedAt"); }, "endedAt is missing"},
      {"ends before it begins", [](auto& m) { m["endedAt"] = "2026-03-04T09:00:00+01:00"; }, "endedAt is before at"},
      {"device a number", [](auto& m) { m["device"] = 1; }, "device must be a text"},
      {"no focus", [](auto& m) { m.erase("focus"); }, "focus is missing"},
      {"focus a text", [](auto& m) { m["focus"] = "XTerm"; }, "focus must be an object"},
      {"no app", [](auto& m) { m["focus"].erase("app"); }, "focus.app is missing"},
      {"app a number", [](auto& m) { m["focus"]["app"] = 7; }, "focus.app must be a text"},
      {"title too long", [](auto& m) { m["focus"]["title"] = std::string(5000, 'x'); }, "focus.title is too long"},
      {"focus.at differs", [](auto& m) { m["focus"]["at"] = "2026-03-04T09:05:01+01:00"; },
       "focus.at differs from at"},
      {"another kind", [](auto& m) { m["happened"] = "click"; }, "happened must be \"focus\""},
      {"no source", [](auto& m) { m.erase("source"); }, "source is missing"},
      {"network a list", [](auto& m) { m["network"] = nlohmann::json::array(); }, "network must be a text"},
  };
  for (const Case& c : cases) {
    auto m = parsed(kMoment);
    c.change(m);
    auto r = post("/api/moments", m.dump());
    EXPECT_EQ(r.code, 422) << c.name;
    EXPECT_EQ(json(r).value("error", ""), c.reason) << c.name;
  }
  EXPECT_EQ(post("/api/moments", "[1, 2]").code, 422);
  EXPECT_EQ(json(post("/api/moments", "{\"at\":")).value("error", ""), "the body isn't JSON");
  Headers text;
  text.set("Content-Type", "text/plain");
  EXPECT_EQ(post("/api/moments", kMoment, text).code, 415);
  auto big = parsed(kMoment);
  big["focus"]["document"] = std::string(70000, 'd');
  EXPECT_EQ(post("/api/moments", big.dump()).code, 413);
  EXPECT_TRUE(stored().empty());
}

TEST_F(ApiTest, NoBodyBringsTheServiceDown) {
  const std::string deep(20000, '[');
  const std::vector<std::string> bodies = {
      "",         "null",       "[]",          "{",       "\xff\xfe",       "{\"at\":{}}",
      "1e999999", "\"\\ud800\"", deep,          "{\"focus\":{\"at\":[]}}",
      "{\"events\":[{}],\"from\":1}", "{\"source\":{\"key\":5},\"exchanges\":{}}",
      "{\"deviceCode\":{\"a\":1}}",
  };
  for (const char* path : {"/api/moments", "/api/plans/sync", "/api/exchanges", "/api/app/token", "/api/settings",
                           "/api/app/signin", "/signout", "/verify"}) {
    for (const std::string& body : bodies) {
      auto r = post(path, body);
      EXPECT_GE(r.code, 200) << path;
      EXPECT_LT(r.code, 500) << path << " " << body.substr(0, 40);
    }
  }
  EXPECT_EQ(get("/healthz").code, 200);
}

TEST_F(ApiTest, PagesAreFramableFilesWithRelativeLinks) {
  for (const char* path : {"/desk", "/timeline", "/settings"}) {
    auto r = get(path);
    EXPECT_EQ(r.code, 200) << path;
    EXPECT_THAT(r.headers.get("Content-Type"), HasSubstr("text/html"));
    EXPECT_THAT(r.headers.get("Content-Security-Policy"), HasSubstr("script-src 'self'"));
    EXPECT_FALSE(r.headers.has("X-Frame-Options"));
    EXPECT_FALSE(r.headers.has("Set-Cookie"));
    EXPECT_THAT(r.body, HasSubstr("src=\"assets/bridge.js\""));
    EXPECT_THAT(r.body, Not(HasSubstr("href=\"/")));
    EXPECT_THAT(r.body, Not(HasSubstr("src=\"/")));
  }
  auto js = get("/assets/bridge.js");
  EXPECT_EQ(js.code, 200);
  EXPECT_THAT(js.headers.get("Content-Type"), HasSubstr("text/javascript"));
  EXPECT_THAT(js.body, HasSubstr("lumetra: 'page'"));
  EXPECT_EQ(get("/assets/style.css").code, 200);
  // Templates and anything outside the built-in list stay out of reach.
  EXPECT_EQ(get("/assets/desk.html").code, 404);
  EXPECT_EQ(get("/assets/../service.cpp").code, 404);
  EXPECT_EQ(get("/nowhere").code, 404);
  EXPECT_EQ(get("/api/nowhere").code, 404);
  auto root = get("/");
  EXPECT_EQ(root.code, 303);
  EXPECT_EQ(root.headers.get("Location"), "desk");
  auto wrong = send("DELETE", "/api/moments");
  EXPECT_EQ(wrong.code, 405);
  EXPECT_EQ(wrong.headers.get("Allow"), "POST, GET");
}

TEST_F(ApiTest, DownloadFeedNamesTheVersion) {
  for (const std::string platform : {"mac", "linux"}) {
    SCOPED_TRACE(platform);
    auto feed = get("/download/" + platform + "/latest.json");
    EXPECT_EQ(feed.code, 200);
    EXPECT_EQ(json(feed)["version"], "0.2.0");
    EXPECT_EQ(json(feed)["url"], service_->url() + "/download/" + platform);
    auto page = get("/download/" + platform);
    EXPECT_EQ(page.code, 200);
    EXPECT_THAT(page.body, HasSubstr("Lumetra 0.2.0"));
    EXPECT_THAT(page.body, HasSubstr("href=\"" + platform + "/latest.json\""));
  }
}

TEST_F(ApiTest, SettingsAreKeptAndChecked) {
  EXPECT_EQ(get("/api/settings").body, R"({"ignoreMail":false,"saveFolder":"~/Documents/Lumetra"})");
  auto r = post("/api/settings", R"({"ignoreMail":true,"saveFolder":"~/Notes"})");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, R"({"ignoreMail":true,"saveFolder":"~/Notes"})");
  EXPECT_EQ(post("/api/settings", R"({"ignoreMail":"yes"})").code, 400);
  EXPECT_EQ(get("/api/settings").body, R"({"ignoreMail":true,"saveFolder":"~/Notes"})");
}

TEST_F(ApiTest, TheVerificationPageEscapesWhatItShows) {
  auto r = get("/verify?code=%3Cscript%3E");
  EXPECT_EQ(r.code, 200);
  EXPECT_THAT(r.body, Not(HasSubstr("<SCRIPT>")));
  EXPECT_THAT(r.body, HasSubstr("&lt;SCRIPT&gt;"));
}

TEST_F(ApiTest, UploadsFailOnRequest) {
  // A burst of 500s, then a storm of 401s without the signed-out mark; nothing is kept
  // meanwhile, and the upload works again afterwards.
  EXPECT_EQ(post("/test/misbehave", R"({"fail":2,"unauthorized":2})").code, 200);
  std::vector<int> codes;
  for (int i = 0; i < 5; ++i) {
    auto r = post("/api/moments", kMoment);
    codes.push_back(r.code);
    if (r.code == 401) {
      EXPECT_FALSE(r.headers.has("X-Lumetra-Signed-Out"));
    }
  }
  EXPECT_EQ(codes, (std::vector<int>{401, 401, 500, 500, 201}));
  EXPECT_EQ(stored().size(), 1u);
  auto attempts = json(get("/test/attempts"));
  ASSERT_EQ(attempts.size(), 5u);
  EXPECT_EQ(attempts[0]["status"], 401);
  EXPECT_EQ(attempts[4]["status"], 201);
}

TEST_F(ApiTest, ASlowUploadThatNobodyWaitsForIsNotKept) {
  ASSERT_EQ(post("/test/misbehave", R"({"delayMs":600})").code, 200);
  auto late = attempt("POST", "/api/moments", kMoment, jsonType(), std::chrono::milliseconds(200));
  EXPECT_FALSE(late.has_value());  // the client gave up
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(stored().empty());
  // A client that waits long enough gets its answer, and the moment is kept.
  EXPECT_EQ(post("/api/moments", kMoment).code, 201);
  ASSERT_EQ(post("/test/misbehave", R"({"delayMs":0})").code, 200);
  EXPECT_EQ(stored().size(), 1u);
}

TEST(ServiceSurface, TheTestSurfaceIsOffUnlessAskedFor) {
  auto s = Service::start(ServiceOptions{}, quietLog());
  ASSERT_TRUE(s.has_value());
  HttpClient client;
  HttpRequest r;
  r.url = (*s)->url() + "/test/moments";
  auto a = client.send(r, {});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->code, 404);
}

}  // namespace
}  // namespace lumetra::service::testing
