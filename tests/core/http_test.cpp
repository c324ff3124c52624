#include "core/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "core/context.h"
#include "support/eventually.h"
#include "support/test_server.h"

using namespace lumetra;
using namespace lumetra::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::stop_token kBackground{};

// A loopback port with nothing listening on it.
unsigned short closedPort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed when `a` goes
}

HttpRequest makeRequest(std::string method, std::string url, std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

Result<HttpResponse> get(const HttpClient& client, const std::string& url,
                         std::size_t maxBody = std::numeric_limits<std::size_t>::max()) {
  return client.send(makeRequest("GET", url), kBackground, maxBody);
}

// Waits (bounded) until the server has received `n` requests.
bool waitForRequests(const TestServer& server, std::size_t n) {
  return test::eventually([&] { return server.requestCount() >= n; });
}

}  // namespace

TEST(ReasonPhrase, StandardTable) {
  EXPECT_EQ(reasonPhrase(200), "OK");
  EXPECT_EQ(reasonPhrase(304), "Not Modified");
  EXPECT_EQ(reasonPhrase(401), "Unauthorized");
  EXPECT_EQ(reasonPhrase(422), "Unprocessable Entity");
  EXPECT_EQ(reasonPhrase(503), "Service Unavailable");
  EXPECT_EQ(reasonPhrase(299), "");
  EXPECT_EQ(reasonPhrase(0), "");
}

TEST(HttpClient, StatusLineIsCodeAndReasonPhrase) {
  struct Case {
    int code;
    std::string reason;  // sent by the server; empty: the standard one
    std::string line;
  } cases[] = {
      {200, "", "200 OK"},
      {503, "", "503 Service Unavailable"},
      {404, "", "404 Not Found"},
      {422, "", "422 Unprocessable Entity"},
      {299, "Custom Thing", "299 Custom Thing"},
      {599, "Network Connect Timeout Error", "599 Network Connect Timeout Error"},
      {500, "Kaputt", "500 Kaputt"},
  };
  TestServer server;
  HttpClient client;
  for (const auto& c : cases) {
    server.route("/status", [&](const Request&) {
      Reply r(c.code, "body");
      r.reason = c.reason;
      return r;
    });
    auto r = get(client, server.url() + "/status");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->statusLine, c.line);
    EXPECT_EQ(r->body, "body");
  }
}

TEST(HttpClient, TimeOutCoversTheWholeExchange) {
  TestServer server;
  server.route("/slow-answer", [](const Request&) { return Reply{200, "late"}.after(3s); });
  server.route("/slow-body", [](const Request&) {
    Reply r(200);
    r.chunks.assign(20, std::string(100, 'x'));
    r.pause = 200ms;
    return r;
  });
  HttpClient client(HttpClient::Options{300ms});
  for (std::string path : {"/slow-answer", "/slow-body"}) {
    auto start = Clock::now();
    auto r = get(client, server.url() + path);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, ErrorKind::timeout) << r.error().text;
    EXPECT_EQ(r.error().text, "Get \"" + server.url() + path + "\": timed out");
    EXPECT_GE(took, 250ms) << path;
    EXPECT_LT(took, 2s) << path;
  }
}

TEST(HttpClient, RefusedConnectionIsItsOwnKind) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/moments";
  HttpClient client;
  auto r = client.send(makeRequest("POST", url, "{}"), kBackground);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::refused);
  EXPECT_EQ(r.error().text, "Post \"" + url + "\": connection refused");
}

TEST(HttpClient, ErrorTextsNameTheRequestButNoSecret) {
  const std::string port = std::to_string(closedPort());
  HttpClient client;
  auto r = client.send(makeRequest("DELETE", "http://me:hunter2@127.0.0.1:" + port + "/x"),
                       kBackground);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Delete \"http://me:***@127.0.0.1:" + port + "/x\": connection refused");

  HttpRequest bad = makeRequest("GET", "http://127.0.0.1:" + port + "/");
  bad.headers.add("Authorization", "Bearer secret-token\r\nX-Injected: 1");
  r = client.send(bad, kBackground);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("Get \"http://127.0.0.1:" + port + "/\": invalid header field value"));
  EXPECT_THAT(r.error().text, Not(HasSubstr("secret-token")));

  r = client.send(makeRequest("GET /x HTTP/1.1", "http://127.0.0.1:" + port + "/"), kBackground);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("invalid method"));

  r = client.send(makeRequest("GET", "file:///etc/passwd"), kBackground);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::other);
  EXPECT_EQ(r.error().text, "Get \"file:///etc/passwd\": unsupported protocol scheme");
}

TEST(HttpClient, RedirectsFollowedOrHandedBack) {
  TestServer server;
  server.route("/from", [](const Request&) {
    return Reply::redirect(302, "/to").header("X-Hop", "first");
  });
  server.route("/to", [](const Request&) { return Reply{200, "arrived"}.header("X-Hop", "last"); });

  HttpClient follow;
  auto r = get(follow, server.url() + "/from");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->body, "arrived");
  // Only the last answer's headers.
  EXPECT_EQ(r->headers.get("X-Hop"), "last");
  EXPECT_FALSE(r->headers.has("Location"));
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/to");

  server.clearRecords();
  HttpClient noFollow(HttpClient::Options{5s, false});
  r = get(noFollow, server.url() + "/from");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->code, 302);
  EXPECT_EQ(r->statusLine, "302 Found");
  EXPECT_EQ(r->headers.get("Location"), "/to");
  EXPECT_EQ(r->headers.get("X-Hop"), "first");
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST(HttpClient, NotModifiedIsNeverFollowed) {
  TestServer server;
  server.route("/cached", [](const Request&) { return Reply::redirect(304, "/elsewhere"); });
  HttpClient client;
  auto r = get(client, server.url() + "/cached");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->code, 304);
  EXPECT_EQ(r->statusLine, "304 Not Modified");
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST(HttpClient, RedirectMethodAndBodyRules) {
  struct Case {
    int code;
    std::string method, wantMethod, wantBody;
  } cases[] = {
      {301, "POST", "GET", ""},     {302, "POST", "GET", ""},        {303, "POST", "GET", ""},
      {303, "PUT", "GET", ""},      {307, "POST", "POST", "payload"}, {308, "PUT", "PUT", "payload"},
      {302, "HEAD", "HEAD", ""},
  };
  for (const auto& c : cases) {
    TestServer server;
    server.route("/from", [&](const Request&) { return Reply::redirect(c.code, "/to"); });
    server.route("/to", [](const Request&) { return Reply{200, "ok"}; });
    HttpClient client;
    HttpRequest req = makeRequest(c.method, server.url() + "/from", "payload");
    req.headers.add("Content-Type", "text/plain");
    auto r = client.send(req, kBackground);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->code, 200);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u) << c.code << " " << c.method;
    EXPECT_EQ(got[1].method, c.wantMethod) << c.code << " " << c.method;
    EXPECT_EQ(got[1].body, c.wantBody) << c.code << " " << c.method;
  }
}

TEST(HttpClient, CredentialsStayWithTheirOrigin) {
  TestServer service, other;
  other.route("/land", [](const Request&) { return Reply{200, "other"}; });
  service.route("/away", [&](const Request&) { return Reply::redirect(302, other.url() + "/land"); });
  service.route("/near", [](const Request&) { return Reply::redirect(302, "/land"); });
  service.route("/land", [](const Request&) { return Reply{200, "home"}; });
  HttpClient client;
  for (std::string path : {"/away", "/near"}) {
    HttpRequest req = makeRequest("GET", service.url() + path);
    req.headers.add("Authorization", "Bearer t0ken");
    auto r = client.send(req, kBackground);
    ASSERT_TRUE(r) << r.error().text;
  }
  ASSERT_EQ(other.requestCount(), 1u);
  EXPECT_FALSE(other.requests()[0].headers.has("Authorization"));
  auto home = service.requests();
  ASSERT_EQ(home.size(), 3u);
  EXPECT_EQ(home[2].target, "/land");
  EXPECT_EQ(home[2].headers.get("Authorization"), "Bearer t0ken");
}

TEST(HttpClient, RedirectLoopEnds) {
  TestServer server;
  server.route("/loop", [](const Request&) { return Reply::redirect(302, "/loop"); });
  HttpClient client;
  auto r = get(client, server.url() + "/loop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Get \"" + server.url() + "/loop\": stopped after 10 redirects");
  EXPECT_EQ(server.requestCount(), 11u);
}

TEST(HttpClient, ReadsAtMostTheBytesAskedFor) {
  TestServer server;
  const std::string body2000(2000, 'b');
  server.route("/2000", [&](const Request&) { return Reply{200, body2000}; });
  struct Case {
    std::size_t maxBody, want;
  } cases[] = {{512, 512}, {0, 0}, {2000, 2000}, {1999, 1999}, {4096, 2000}};
  HttpClient client;
  for (const auto& c : cases) {
    auto r = get(client, server.url() + "/2000", c.maxBody);
    ASSERT_TRUE(r) << c.maxBody << ": " << r.error().text;
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->body, body2000.substr(0, c.want)) << c.maxBody;
  }
}

TEST(HttpClient, StopsReadingAHugeOrSlowBody) {
  TestServer server;
  // 20 chunks of 512 bytes, 5 s apart: reading it whole would take 95 s.
  server.route("/slow", [](const Request&) {
    Reply r(200);
    for (char ch = 'a'; ch < 'a' + 20; ++ch) r.chunks.push_back(std::string(512, ch));
    r.pause = 5s;
    return r;
  });
  server.route("/huge", [](const Request&) { return Reply{200, std::string(16u << 20, 'h')}; });
  HttpClient client(HttpClient::Options{10s});

  auto start = Clock::now();
  auto r = get(client, server.url() + "/slow", 512);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, std::string(512, 'a'));
  EXPECT_LT(Clock::now() - start, 4s);  // well before the second chunk

  r = get(client, server.url() + "/huge", 4096);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, std::string(4096, 'h'));

  // The client stays usable after cutting transfers short.
  server.route("/small", [](const Request&) { return Reply{200, "fine"}; });
  r = get(client, server.url() + "/small");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "fine");
}

TEST(HttpClient, CancellationEndsARunningRequestPromptly) {
  TestServer server;
  server.route("/answer", [](const Request&) { return Reply{200, "late"}.after(10s); });
  server.route("/body", [](const Request&) {
    Reply r(200);
    r.chunks = {"first", "second"};
    r.pause = 10s;
    return r;
  });
  HttpClient client(HttpClient::Options{20s});
  for (std::string path : {"/answer", "/body"}) {
    server.clearRecords();
    std::stop_source stop;
    std::atomic<Clock::rep> stoppedAt{0};
    std::jthread canceller([&] {
      // Mid-request: once the server holds the request (and, for /body, has sent a chunk).
      if (waitForRequests(server, 1)) std::this_thread::sleep_for(50ms);
      stoppedAt = Clock::now().time_since_epoch().count();
      stop.request_stop();
    });
    auto r = client.send(makeRequest("GET", server.url() + path), stop.get_token());
    auto returned = Clock::now();
    canceller.join();
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, ErrorKind::cancelled) << r.error().text;
    EXPECT_EQ(r.error().text, "Get \"" + server.url() + path + "\": cancelled");
    // Far sooner than the 10 s the service takes (room for a loaded machine).
    EXPECT_LT(returned - Clock::time_point(Clock::duration(stoppedAt.load())), 2s) << path;
  }
}

TEST(HttpClient, AnEndedContextSendsNothing) {
  TestServer server;
  std::stop_source stop;
  stop.request_stop();
  HttpClient client;
  auto r = client.send(makeRequest("GET", server.url() + "/x"), stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HttpClient, ReusesItsConnection) {
  TestServer server;
  server.route("/healthz", [](const Request&) { return Reply{200, "ok"}; });
  server.route("/api/moments", [](const Request&) { return Reply{201, "{}"}; });
  HttpClient client;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(get(client, server.url() + "/healthz"));
    auto r = client.send(makeRequest("POST", server.url() + "/api/moments", "{}"),
                         kBackground);
    ASSERT_TRUE(r) << r.error().text;
  }
  EXPECT_EQ(server.requestCount(), 10u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpClient, ServesManyThreadsAtOnce) {
  TestServer server;
  server.fallback([](const Request& req) { return Reply{200, req.target}.after(2ms); });
  HttpClient client;
  constexpr int kThreads = 6, kEach = 10;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
          auto r = get(client, server.url() + target);
          if (r && r->body == target) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good, kThreads * kEach);
  EXPECT_LE(server.connections(), std::size_t{kThreads});
}

TEST(HttpClient, ADroppedConnectionIsAnError) {
  TestServer server;
  server.route("/drop", [](const Request&) { return Reply::drop(); });
  server.route("/short", [](const Request&) { return Reply{200, "only ten.."}.header("Content-Length", "100"); });
  HttpClient client;
  for (std::string path : {"/drop", "/short"}) {
    auto r = get(client, server.url() + path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, ErrorKind::other) << r.error().text;
    EXPECT_THAT(r.error().text, HasSubstr("Get \"" + server.url() + path + "\": ")) << path;
  }
}

// When none of the body is wanted, the answer is whole once its head is in: a body cut
// short after it is no error, and one that came with its head leaves the connection open.
TEST(HttpClient, WithNoBodyWantedTheHeadIsTheWholeAnswer) {
  TestServer server;
  server.route("/cut", [](const Request&) { return Reply{201, "{\"id\":"}.header("Content-Length", "64"); });
  server.route("/refused", [](const Request&) { return Reply{422, "bad"}.header("Content-Length", "64"); });
  server.route("/whole", [](const Request&) { return Reply{201, "{\"id\":1}"}; });
  HttpClient client;
  const HttpClient::BodyWanted refusals = [](int code) { return code >= 300; };
  auto post = [&](const std::string& path, std::size_t maxBody, const HttpClient::BodyWanted& wanted) {
    return client.send(makeRequest("POST", server.url() + path, "{}"), kBackground, maxBody, wanted);
  };
  struct Case {
    const char* name;
    const char* path;
    std::size_t maxBody;
    bool onlyRefusals;
    bool ok;
  } cases[] = {
      {"no body wanted at all", "/cut", 0, false, true},
      {"no body wanted for its status", "/cut", 512, true, true},
      {"a body wanted for its status, cut", "/refused", 512, true, false},
      {"a body wanted whatever the status, cut", "/cut", 512, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.path, c.maxBody, c.onlyRefusals ? refusals : HttpClient::BodyWanted{});
    ASSERT_EQ(r.has_value(), c.ok) << (r ? std::string() : r.error().text);
    if (r) {
      EXPECT_EQ(r->statusLine, "201 Created");
      EXPECT_EQ(r->body, "");
    }
  }
  server.clearRecords();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(post("/whole", 512, refusals));
  EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpClient, SendsMethodHeadersAndBodyAsGiven) {
  TestServer server;
  server.fallback([](const Request&) { return Reply{200, "ok"}; });
  HttpClient client;
  struct Case {
    std::string method, body;
  } cases[] = {
      {"POST", R"({"at":"2024-05-01T10:00:00Z","focus":"caf\u00e9"})"},
      {"POST", ""},
      {"PUT", "put body"},
      {"PATCH", ""},
      {"DELETE", ""},
      {"GET", ""},
      {"OPTIONS", ""},
  };
  for (const auto& c : cases) {
    server.clearRecords();
    HttpRequest req = makeRequest(c.method, server.url() + "/api/moments?x=1&y=%20", c.body);
    req.headers.add("Authorization", "Bearer abc");
    req.headers.add("X-Twice", "one");
    req.headers.add("X-Twice", "two");
    req.headers.add("X-Empty", "");
    if (!c.body.empty()) req.headers.add("Content-Type", "application/json");
    auto r = client.send(req, kBackground);
    ASSERT_TRUE(r) << c.method << ": " << r.error().text;
    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    const Request& in = got[0];
    EXPECT_EQ(in.method, c.method);
    EXPECT_EQ(in.target, "/api/moments?x=1&y=%20");
    EXPECT_EQ(in.body, c.body);
    EXPECT_EQ(in.headers.get("Authorization"), "Bearer abc");
    EXPECT_TRUE(in.headers.has("X-Empty")) << c.method;
    std::vector<std::string> twice;
    for (const auto& [k, v] : in.headers.list) {
      if (k == "X-Twice") twice.push_back(v);
    }
    EXPECT_EQ(twice, (std::vector<std::string>{"one", "two"}));
    // Nothing of the client's own beyond what HTTP needs.
    EXPECT_FALSE(in.headers.has("Expect"));
    EXPECT_FALSE(in.headers.has("Accept"));
    EXPECT_EQ(in.headers.get("Content-Type"), c.body.empty() ? "" : "application/json") << c.method;
    if (c.method == "POST" || c.method == "PUT" || c.method == "PATCH") {
      EXPECT_EQ(in.headers.get("Content-Length"), std::to_string(c.body.size())) << c.method;
    }
  }
}

TEST(HttpClient, HandsBackEveryAnswerHeaderInOrder) {
  TestServer server;
  server.route("/h", [](const Request&) {
    return Reply{200, "x"}.header("X-Zeta", "z").header("X-Alpha", "a").header("X-Multi", "1").header("X-Multi", "2");
  });
  HttpClient client;
  auto r = get(client, server.url() + "/h");
  ASSERT_TRUE(r) << r.error().text;
  std::vector<std::string> names;
  for (const auto& [k, v] : r->headers.list) {
    if (k.starts_with("X-")) names.push_back(k + "=" + v);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"X-Zeta=z", "X-Alpha=a", "X-Multi=1", "X-Multi=2"}));
  EXPECT_EQ(r->headers.get("content-length"), "1");
}

TEST(HttpClient, HeadReadsNoBody) {
  TestServer server;
  server.route("/h", [](const Request&) { return Reply{200, "hello"}; });
  HttpClient client;
  auto r = client.send(makeRequest("HEAD", server.url() + "/h"), kBackground);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->headers.get("Content-Length"), "5");
  // The connection is still good for the next request.
  ASSERT_TRUE(get(client, server.url() + "/h"));
  EXPECT_EQ(server.connections(), 1u);
}
