// The real Secret Service, as the test command runs it: gnome-keyring on a private bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "app_fixture.h"
#include "core/http.h"
#include "shell/credentials.h"
#include "silent_secret_service.h"
#include "support/eventually.h"
#include "support/test_server.h"

using namespace lumetra;
using namespace std::chrono_literals;
using namespace lumetra::test;

TEST(SecretService, StoresLoadsAndRemovesAToken) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
  auto store = secretServiceStore();
  const std::string service = "http://127.0.0.1:1/secret-service-test";
  ASSERT_TRUE(store->store(service, "first"));
  ASSERT_TRUE(store->store(service, "second"));  // replaces
  EXPECT_EQ(*store->load(service), "second");
  EXPECT_EQ(*store->load(service + "/other"), "");
  ASSERT_TRUE(store->remove(service));
  EXPECT_EQ(*store->load(service), "");
  EXPECT_TRUE(store->remove(service));  // removing what isn't there succeeds
}

TEST(SecretService, FailsQuicklyWithoutASecretService) {
  // A bus address where nothing listens: the call fails instead of waiting.
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string keep = saved ? saved : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumetra-bus", 1);
  auto r = secretServiceStore()->store("http://127.0.0.1:1/x", "t");
  if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_FALSE(r);
}

TEST(SecretService, ACallThatGetsNoAnswerIsGivenUpAfterTheWait) {
  lumetra::test::SilentSecretService silent;
  auto store = secretServiceStore(200ms);
  std::atomic<bool> returned{false};
  Result<> stored;
  std::thread call([&] {
    stored = store->store("http://127.0.0.1:1/x", "t");
    returned = true;
  });
  const bool ended = eventually([&] { return returned.load(); });
  call.join();
  ASSERT_TRUE(ended) << "the call waited for an answer that never comes";
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, ErrorKind::timeout);
  EXPECT_EQ(stored.error().text, "credential store: no answer within 0.2s");
  EXPECT_GE(silent.calls(), 1);
  // Reading and removing are bounded the same way.
  auto loaded = store->load("http://127.0.0.1:1/x");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, ErrorKind::timeout);
  auto removed = store->remove("http://127.0.0.1:1/x");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, ErrorKind::timeout);
}

namespace {

Reply json(int status, const Json& body) { return Reply::json(status, body); }

}  // namespace

using SilentStore = lumetra::test::AppTest;

TEST_F(SilentStore, StatusAndRelayAnswerWhileASignInWaitsOnTheStore) {
  lumetra::test::SilentSecretService silent;
  TestServer server;
  server.route("/api/app", [](const Request&) { return json(200, {{"signin", true}}); });
  server.route("/api/app/signin", [](const Request&) {
    return json(200, {{"deviceCode", "d"}, {"userCode", "ABCDEFGH"}, {"verifyURL", "https://x.example/verify"},
                      {"interval", 1}, {"expiresIn", 60}});
  });
  server.route("/api/app/token", [](const Request&) { return json(200, {{"token", "tok"}, {"name", "Ada"}}); });
  server.route("/desk", [](const Request&) { return Reply(200, "desk"); });
  options.service = server.url();
  options.opener = "true";
  options.timing.signinUnit = 10ms;
  // Long enough for everything below to happen while the save still waits.
  credentials = secretServiceStore(3s);
  start();
  app().startPageRelay(ctx());
  app().signin().check(ctx());
  ASSERT_EQ(app().GetStatus().signin, "needed");

  app().SignIn();
  ASSERT_TRUE(eventually([&] { return silent.calls() >= 1; })) << "the save never reached the store";
  // Meanwhile the status, the sign-in check and the relay answer, the relay with the new
  // sign-in already.
  std::atomic<bool> answered{false};
  Result<HttpResponse> desk = fail("not asked");
  std::thread reader([&] {
    (void)app().GetStatus();
    app().signin().check(ctx());
    HttpClient client{HttpClient::Options{5000ms, false}};
    const std::string page = app().GetStatus().page;
    HttpRequest request{"GET", page + "/desk", {}, {}};
    request.headers.set("Cookie", window.cookie(page));
    desk = client.send(request, {});
    answered = true;
  });
  const bool inTime = eventually([&] { return answered.load(); });
  reader.join();
  ASSERT_TRUE(inTime) << "a reader waited for the credential store";
  ASSERT_TRUE(desk) << desk.error().text;
  EXPECT_EQ(desk->body, "desk");
  bool bearer = false;
  for (const auto& r : server.requests()) bearer |= r.path() == "/desk" && r.headers.get("Authorization") == "Bearer tok";
  EXPECT_TRUE(bearer);

  // The save gives up, and the sign-in holds for this run.
  const std::string warn = "Signed in, but couldn't keep the sign-in for next time: credential store: no answer within 3s";
  ASSERT_TRUE(eventually([&] {
    const auto lines = consoleTexts();
    return std::find(lines.begin(), lines.end(), warn) != lines.end();
  }));
  EXPECT_TRUE(eventually([&] { return app().GetStatus().signin == "on"; }));
}
