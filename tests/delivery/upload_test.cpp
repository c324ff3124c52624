// One moment's upload, the service's health and the sentences about reaching it.
#include "delivery_fixture.h"

using namespace lumetra;
using namespace lumetra::test;
using test::Reply;
using test::Request;

namespace {

using Send = DeliveryTest;

TEST_F(Send, TheMomentsBodyAndHeaders) {
  server.route("/api/moments", [](const Request&) { return Reply(201); });
  Moment r{Focus{at(1772355600, 500), "Editor", "org.example.editor", "notes.md", ""}, at(1772355900), "Home"};
  ASSERT_TRUE(app().delivery().send(ctx(), r));
  Moment bare{Focus{at(1772355900), "Terminal", "", "", ""}, at(1772355960, 125), ""};
  ASSERT_TRUE(app().delivery().send(ctx(), bare));

  const auto reqs = requestsTo("/api/moments");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].headers.has("Authorization"));
  const std::string host = app().deviceName();
  EXPECT_EQ(reqs[0].body, R"({"at":"2026-03-01T09:00:00.5Z","device":")" + host +
                              R"(","endedAt":"2026-03-01T09:05:00Z","focus":{"at":"2026-03-01T09:00:00.5Z",)"
                              R"("app":"Editor","bundleId":"org.example.editor","title":"notes.md"},)"
                              R"("happened":"focus","network":"Home","source":"shell"})");
  // No network: no member at all.
  EXPECT_EQ(reqs[1].body, R"({"at":"2026-03-01T09:05:00Z","device":")" + host +
                              R"(","endedAt":"2026-03-01T09:06:00.125Z","focus":{"at":"2026-03-01T09:05:00Z",)"
                              R"("app":"Terminal"},"happened":"focus","source":"shell"})");
}

TEST_F(Send, CarriesTheSigninOnlyForThisService) {
  server.route("/api/moments", [](const Request&) { return Reply(200); });
  ASSERT_TRUE(signinStore().save("https://elsewhere.example", "other-token", "", ""));
  ASSERT_TRUE(app().delivery().send(ctx(), moment("a")));
  ASSERT_TRUE(signinStore().save(server.url(), "s3cret", "Ada", ""));
  ASSERT_TRUE(app().delivery().send(ctx(), moment("b")));
  const auto reqs = requestsTo("/api/moments");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].headers.has("Authorization"));
  EXPECT_EQ(reqs[1].headers.get("Authorization"), "Bearer s3cret");
}

struct Answer {
  const char* name;
  int status;
  std::string body;
  bool signedIn;        // the request carries Authorization
  const char* signedOut;  // the answer's "X-Lumetra-Signed-Out", or null for none
  // Expected:
  bool ok;
  ErrorKind kind;
  std::string text;
  bool ended;
};

TEST_F(Send, SortsEveryAnswer) {
  const std::string longBody = "  " + std::string(1998, 'x');
  const Answer answers[] = {
      {"200", 200, "ignored", false, nullptr, true, {}, "", false},
      {"201", 201, "", true, nullptr, true, {}, "", false},
      {"204", 204, "", false, nullptr, true, {}, "", false},
      // Nothing of the body to show: the form stays "<status line>: ".
      {"304 is a refusal", 304, "", false, nullptr, false, ErrorKind::rejected, "304 Not Modified: ",
       false},
      {"409 white space only", 409, " \r\n ", false, nullptr, false, ErrorKind::rejected, "409 Conflict: ",
       false},
      {"400 trimmed", 400, " \n bad moment \t\n", false, nullptr, false, ErrorKind::rejected,
       "400 Bad Request: bad moment", false},
      {"404", 404, "no such page", false, nullptr, false, ErrorKind::rejected, "404 Not Found: no such page", false},
      {"422 long body", 422, longBody, false, nullptr, false, ErrorKind::rejected,
       "422 Unprocessable Entity: " + std::string(510, 'x'), false},
      // The 512 bytes read end inside a character: the text ends where the last whole one does.
      {"422 cut inside a character", 422, std::string(511, 'x') + "\u00e9 and more", false, nullptr, false,
       ErrorKind::rejected, "422 Unprocessable Entity: " + std::string(511, 'x'), false},
      {"400 not UTF-8", 400, "bad \xff\xfe moment", false, nullptr, false, ErrorKind::rejected,
       "400 Bad Request: bad \uFFFD\uFFFD moment", false},
      {"401 plain", 401, "", true, nullptr, false, ErrorKind::signin, "sign in first", false},
      {"401 ended", 401, "", true, "1", false, ErrorKind::signin, "sign in first", true},
      {"401 ended, empty header", 401, "", true, "", false, ErrorKind::signin, "sign in first", false},
      {"401 ended, no Authorization sent", 401, "", false, "1", false, ErrorKind::signin, "sign in first", false},
      {"500", 500, "trace", true, nullptr, false, ErrorKind::other, "service error: 500 Internal Server Error", false},
      {"503", 503, "", false, nullptr, false, ErrorKind::other, "service error: 503 Service Unavailable", false},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    server.route("/api/moments", [&](const Request&) {
      Reply r(a.status, a.body);
      if (a.signedOut != nullptr) r.header("X-Lumetra-Signed-Out", a.signedOut);
      return r;
    });
    if (a.signedIn) {
      ASSERT_TRUE(signinStore().save(server.url(), "tok", "", ""));
    } else {
      ASSERT_TRUE(signinStore().clear());
    }
    Result<> r = app().delivery().send(ctx(), moment("m"));
    EXPECT_EQ(r.has_value(), a.ok);
    if (!r) {
      EXPECT_EQ(r.error().kind, a.kind);
      EXPECT_EQ(r.error().text, a.text);
      EXPECT_EQ(r.error().ended, a.ended);
    }
  }
  // Nothing of this reaches the user: the delivery loop decides what to say.
  EXPECT_TRUE(consoleTexts().empty());
}

// The service took the moment: its status line and headers came whole, and a body cut
// short after them is never read, so the moment isn't sent again.
TEST_F(Send, ATakenMomentWhoseAnswerIsCutInItsBodyIsSent) {
  server.route("/api/moments",
               [](const Request&) { return Reply(201, R"({"id":)").header("Content-Length", "64"); });
  EXPECT_TRUE(app().delivery().send(ctx(), moment("m")));
}

// A moment goes only to an http or https address with a host; the HTTP client would
// have guessed a scheme for this one and sent it.
TEST_F(Send, AnAddressTheCheckRefusesIsNotSent) {
  const std::string address = server.url().substr(std::string_view("http://").size());
  options.service = address;
  Result<> r = app().delivery().send(ctx(), moment("m"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "invalid service address \"" + address + "/api/moments\"");
  EXPECT_NE(r.error().kind, ErrorKind::rejected);  // held, not dropped
  EXPECT_EQ(server.requestCount(), 0u);
}

// A scheme is the same in any case: an address written "HTTP://" is the service's too.
TEST_F(Send, AnAddressWhoseSchemeIsInCapitalsIsSent) {
  server.route("/api/moments", [](const Request&) { return Reply(201, "{}"); });
  options.service = "HTTP://" + server.url().substr(std::string_view("http://").size());
  EXPECT_TRUE(app().delivery().send(ctx(), moment("m")));
  EXPECT_EQ(requestsTo("/api/moments").size(), 1u);
}

TEST_F(Send, NoAnswerIsTheClientsOwnError) {
  options.service = "http://127.0.0.1:9";
  Result<> r = app().delivery().send(ctx(), moment("m"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::refused);
}

using Health = DeliveryTest;

TEST_F(Health, ComingOnlineSaysSoAndChecksTheSignin) {
  server.route("/healthz", [](const Request&) { return Reply(200); });
  server.route("/api/app", [](const Request&) { return Reply(200, R"({"signin":false})"); });
  start();
  app().delivery().checkHealth(ctx());
  EXPECT_EQ(app().GetStatus().online, true);
  EXPECT_TRUE(app().delivery().isOnline());
  EXPECT_TRUE(hasLine("Connected to the service."));
  app().joinTasks();  // the sign-in check, through to its status push
  EXPECT_EQ(app().GetStatus().signin, "off");
  EXPECT_EQ(requestsTo("/api/app").size(), 1u);
  EXPECT_FALSE(requestsTo("/healthz")[0].headers.has("Authorization"));

  // Already online: no push, no line, no second sign-in check.
  const auto pushes = window.events("status").size();
  const auto lines = consoleTexts().size();
  app().delivery().checkHealth(ctx());
  app().joinTasks();
  EXPECT_EQ(window.events("status").size(), pushes);
  EXPECT_EQ(consoleTexts().size(), lines);
  EXPECT_EQ(requestsTo("/api/app").size(), 1u);
}

TEST_F(Health, TheHealthBodyIsNeverRead) {
  server.route("/healthz", [](const Request&) { return Reply(200, std::string(1 << 20, 'z')); });
  server.route("/api/app", [](const Request&) { return Reply(200, "{}"); });
  start();
  app().delivery().checkHealth(ctx());
  EXPECT_TRUE(app().delivery().isOnline());
}

// The body announced never comes: the health answer is its status, read with the head.
TEST_F(Health, AHealthAnswerCutBeforeItsBodyIsAnAnswer) {
  server.route("/healthz", [](const Request&) { return Reply(200).header("Content-Length", "2"); });
  server.route("/api/app", [](const Request&) { return Reply(200, "{}"); });
  start();
  app().delivery().checkHealth(ctx());
  EXPECT_EQ(app().GetStatus().online, true);
}

// The health request can't be built for an address the check refuses: the probe has
// failed with that error, and nothing is sent (the HTTP client would have guessed a scheme).
TEST_F(Health, AnAddressTheCheckRefusesFailsTheProbe) {
  server.route("/healthz", [](const Request&) { return Reply(200); });
  const std::string address = server.url().substr(std::string_view("http://").size());
  options.service = address;
  start();
  app().delivery().checkHealth(ctx());
  EXPECT_EQ(app().GetStatus().online, false);
  EXPECT_EQ(consoleTexts().back(), "Couldn't reach the service: invalid service address \"" + address + "/healthz\"");
  EXPECT_FALSE(hasLine("Connected to the service."));
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(Health, RefusedFirstProbe) {
  options.service = "http://127.0.0.1:9";
  start();
  app().delivery().checkHealth(ctx());
  EXPECT_EQ(app().GetStatus().online, false);
  EXPECT_FALSE(app().delivery().isOnline());
  EXPECT_EQ(consoleTexts().back(), "The service isn't running at http://127.0.0.1:9. Start it with `bash scripts/run.sh`.");
  // Still offline: nothing more is said.
  const auto lines = consoleTexts().size();
  app().delivery().checkHealth(ctx());
  EXPECT_EQ(consoleTexts().size(), lines);
}

TEST_F(Health, AnyOtherStatusIsAServiceError) {
  server.route("/healthz", [](const Request&) { return Reply(503); });
  app().delivery().checkHealth(ctx());
  EXPECT_EQ(app().GetStatus().online, false);
  EXPECT_EQ(consoleTexts(),
            (std::vector<std::string>{"Couldn't reach the service: service error: 503 Service Unavailable"}));

  server.route("/healthz", [](const Request&) { return Reply(204); });
  app().delivery().setOnline(true, std::nullopt, 0);  // back, so that the next failure is a change
  app().joinTasks();
  app().delivery().checkHealth(ctx());
  EXPECT_EQ(consoleTexts().back(), "Couldn't reach the service: service error: 204 No Content");
}

TEST_F(Health, OfflineLineNamesTheHeldMomentsAndTheRetry) {
  options.timing.deliveryTick = 3000ms;
  options.timing.httpTimeout = 5000ms;
  app().delivery().setOnline(true, std::nullopt, 0);
  app().joinTasks();
  app().delivery().setOnline(false, Error("operation timed out", ErrorKind::timeout), 12);
  EXPECT_EQ(consoleTexts().back(),
            "The service at " + server.url() +
                " didn't answer within 5s. Holding 12 moment(s); retrying every 3s.");
}

TEST_F(Health, ChangesOnlyAreRecorded) {
  start();
  // From null, false is a change; without an error nothing is said.
  app().delivery().setOnline(false, std::nullopt, 3);
  EXPECT_EQ(app().GetStatus().online, false);
  EXPECT_EQ(window.events("status").size(), 1u);
  EXPECT_EQ(consoleTexts().size(), 1u);  // the start-up line only
  app().delivery().setOnline(false, Error("x"), 3);
  EXPECT_EQ(window.events("status").size(), 1u);
  EXPECT_EQ(consoleTexts().size(), 1u);
}

TEST_F(Health, ExplainsEachKindOfFailure) {
  const std::string a = "http://127.0.0.1:7";
  EXPECT_EQ(app().delivery().explain(Error("Post \"x\": connection refused", ErrorKind::refused), a),
            "The service isn't running at http://127.0.0.1:7. Start it with `bash scripts/run.sh`.");
  EXPECT_EQ(app().delivery().explain(Error("timed out", ErrorKind::timeout), a),
            "The service at http://127.0.0.1:7 didn't answer within 2s.");
  EXPECT_EQ(app().delivery().explain(Error("service error: 502 Bad Gateway"), a),
            "Couldn't reach the service: service error: 502 Bad Gateway");
  EXPECT_EQ(app().delivery().explain(Error("Get \"x\": no such host", ErrorKind::other), a),
            "Couldn't reach the service: Get \"x\": no such host");
}

TEST_F(Health, ExplainsARealRefusalAndARealSilence) {
  // A port that nobody listens on.
  std::string refusedUrl;
  {
    test::TestServer gone;
    refusedUrl = gone.url();
  }
  options.service = refusedUrl;
  options.timing.httpTimeout = 250ms;
  Result<> refused = app().delivery().send(ctx(), moment("m"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(app().delivery().explain(refused.error(), refusedUrl),
            "The service isn't running at " + refusedUrl + ". Start it with `bash scripts/run.sh`.");

  server.route("/api/moments", [](const Request&) { return Reply(201).after(3000ms); });
  HttpRequest req;
  req.method = "POST";
  req.url = server.url() + "/api/moments";
  Result<HttpResponse> silent = app().client().send(req, ctx(), SIZE_MAX);
  ASSERT_FALSE(silent);
  EXPECT_EQ(app().delivery().explain(silent.error(), server.url()),
            "The service at " + server.url() + " didn't answer within 250ms.");
}

}  // namespace
