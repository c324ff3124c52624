// The device-code sign-in as the shell meets it: codes, polls, slowing down, expiry,
// the verification form, tokens on data and pages, and signing out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace lumetra::service::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class SigninTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceOptions o;
    o.signin = true;
    o.testEndpoints = true;
    o.pollInterval = std::chrono::seconds(2);
    o.codeLifetime = std::chrono::seconds(60);
    o.personName = "Ada";
    o.personEmail = "ada@example.org";
    start(o);
  }

  nlohmann::json startCode() {
    auto r = post("/api/app/signin", "");
    EXPECT_EQ(r.code, 200) << r.body;
    return json(r);
  }
  HttpResponse poll(const nlohmann::json& started) {
    return post("/api/app/token", dumpJson(Json{{"deviceCode", started["deviceCode"]}, {"device", "desk-mac"}}));
  }
  HttpResponse verify(const std::string& form, Headers headers = ServiceTest::form()) {
    return send("POST", "/verify", form, std::move(headers));
  }
};

TEST_F(SigninTest, TheCodeHasTheMembersTheShellReads) {
  EXPECT_EQ(get("/api/app").body, R"({"signin":true})");
  auto r = post("/api/app/signin", "");
  ASSERT_EQ(r.code, 200);
  auto j = json(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceCode", "expiresIn", "interval", "userCode", "verifyURL"}));
  EXPECT_THAT(r.body, ::testing::StartsWith(R"({"deviceCode":)"));  // in the order written
  EXPECT_EQ(j["userCode"].get<std::string>().size(), 8u);
  EXPECT_EQ(j["verifyURL"], service_->url() + "/verify");
  EXPECT_EQ(j["interval"], 2);
  EXPECT_EQ(j["expiresIn"], 60);
  // Each start hands out another code.
  EXPECT_NE(json(post("/api/app/signin", ""))["deviceCode"], j["deviceCode"]);
}

TEST_F(SigninTest, PollsWaitThenSlowDownThenGetTheToken) {
  auto started = startCode();
  auto first = poll(started);
  EXPECT_EQ(first.code, 202);
  EXPECT_EQ(first.body, R"({"pending":true})");
  // Polled again at once: slow down, and the interval grows by 5 s for this code.
  auto fast = poll(started);
  EXPECT_EQ(fast.code, 202);
  EXPECT_EQ(fast.body, R"({"pending":true,"slowDown":true})");
  advance(3s);
  EXPECT_EQ(poll(started).body, R"({"pending":true,"slowDown":true})");  // 3 s is sooner than 7 s
  advance(13s);
  EXPECT_EQ(poll(started).body, R"({"pending":true})");

  // The person types the code as the shell shows it, in any case.
  std::string code = started["userCode"].get<std::string>();
  std::string typed = code.substr(0, 4) + "-" + code.substr(4);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto page = verify("code=" + typed + "&action=allow");
  EXPECT_EQ(page.code, 200);
  EXPECT_THAT(page.body, HasSubstr("Allowed."));

  advance(13s);
  auto done = poll(started);
  ASSERT_EQ(done.code, 200);
  auto j = json(done);
  EXPECT_EQ(j["name"], "Ada");
  EXPECT_EQ(j["email"], "ada@example.org");
  const std::string token = j["token"];
  EXPECT_FALSE(token.empty());
  // The code is spent.
  EXPECT_EQ(poll(started).code, 400);

  // The token opens the data and the pages, and moments go to its owner.
  EXPECT_EQ(post("/api/moments", kMoment, bearer(token)).code, 201);
  EXPECT_EQ(get("/desk", bearer(token)).code, 200);
  auto all = stored();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["owner"], "ada@example.org");
  EXPECT_TRUE(all[0].contains("tokenId"));
}

TEST_F(SigninTest, ACodeRunsOut) {
  auto started = startCode();
  advance(61s);
  auto r = poll(started);
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(json(r)["error"], "the code ran out before it was allowed; start again");
  // Too late to allow it in the browser too.
  auto other = startCode();
  advance(61s);
  auto page = verify("code=" + other["userCode"].get<std::string>() + "&action=allow");
  EXPECT_EQ(page.code, 404);
  EXPECT_THAT(page.body, HasSubstr("isn&#39;t known or has run out"));
}

TEST_F(SigninTest, TheFormRefusesOtherOriginsUnknownCodesAndDenials) {
  auto started = startCode();
  const std::string code = started["userCode"];
  Headers foreign = form();
  foreign.set("Origin", "http://evil.example");
  EXPECT_EQ(verify("code=" + code + "&action=allow", foreign).code, 403);
  Headers own = form();
  own.set("Origin", service_->url());
  EXPECT_EQ(verify("code=BBBBBBBB&action=allow", own).code, 404);
  EXPECT_EQ(verify("code=" + code + "&action=maybe").code, 400);
  EXPECT_EQ(verify("code=&action=allow").code, 400);
  EXPECT_EQ(verify("code=" + code + "&action=deny", own).code, 200);
  EXPECT_EQ(verify("code=" + code + "&action=allow").code, 409);  // answered already
  auto r = poll(started);
  EXPECT_EQ(r.code, 403);
  EXPECT_EQ(json(r)["error"], "the code was refused in the browser");
}

TEST_F(SigninTest, DataAndPagesNeedAToken) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  };
  const std::vector<Case> guarded = {
      {"POST", "/api/moments", kMoment},
      {"GET", "/api/moments", ""},
      {"GET", "/api/moments/stream", ""},
      {"POST", "/api/plans/sync", "{}"},
      {"POST", "/api/exchanges", "{}"},
      {"GET", "/api/settings", ""},
      {"GET", "/desk", ""},
      {"GET", "/timeline", ""},
      {"GET", "/settings", ""},
  };
  for (const Case& c : guarded) {
    for (const char* token : {"", "lt_not-a-token"}) {
      Headers h = *token ? bearer(token) : Headers{};
      h.set("Content-Type", "application/json");
      auto r = send(c.method, c.path, c.body, h);
      EXPECT_EQ(r.code, 401) << c.path;
      EXPECT_EQ(r.headers.get("WWW-Authenticate"), "Bearer") << c.path;
      EXPECT_FALSE(r.headers.has("X-Lumetra-Signed-Out")) << c.path;
    }
  }
  for (const char* open : {"/healthz", "/api/app", "/download/mac/latest.json", "/download/mac",
                           "/download/linux/latest.json", "/download/linux", "/verify",
                           "/assets/bridge.js"}) {
    EXPECT_EQ(get(open).code, 200) << open;
  }
  EXPECT_TRUE(stored().empty());
}

TEST_F(SigninTest, ASignedOutTokenEndsEveryRequest) {
  const std::string token = signIn();
  const std::string other = signIn("laptop");
  ASSERT_EQ(post("/api/moments", kMoment, bearer(token)).code, 201);
  auto out = post("/signout", "", bearer(token));
  EXPECT_EQ(out.code, 200);
  for (const char* path : {"/api/moments", "/desk", "/healthz", "/api/app", "/signout"}) {
    auto r = send(std::string(path) == "/api/moments" || std::string(path) == "/signout" ? "POST" : "GET", path,
                  kMoment, [&] {
                    Headers h = bearer(token);
                    h.set("Content-Type", "application/json");
                    return h;
                  }());
    EXPECT_EQ(r.code, 401) << path;
    EXPECT_EQ(r.headers.get("X-Lumetra-Signed-Out"), "1") << path;
  }
  // The other computer's sign-in holds; signing out without a token is refused plainly.
  EXPECT_EQ(post("/api/moments", kMoment, bearer(other)).code, 201);
  auto anonymous = post("/signout", "");
  EXPECT_EQ(anonymous.code, 401);
  EXPECT_FALSE(anonymous.headers.has("X-Lumetra-Signed-Out"));
  // The test surface ends every sign-in at once.
  EXPECT_EQ(json(post("/test/revoke", ""))["revoked"], 1);
  EXPECT_EQ(post("/api/moments", kMoment, bearer(other)).headers.get("X-Lumetra-Signed-Out"), "1");
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(SigninTest, PendingCodesAreListedForTheTestSurface) {
  auto started = startCode();
  auto pending = json(get("/test/pending"));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["userCode"], started["userCode"]);
  ASSERT_EQ(verify("code=" + started["userCode"].get<std::string>() + "&action=allow").code, 200);
  EXPECT_TRUE(json(get("/test/pending")).empty());
}

}  // namespace
}  // namespace lumetra::service::testing
