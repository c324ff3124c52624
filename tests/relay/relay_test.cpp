// The relay between a page client and a local service: admission, the request rewrite,
// the answer changes, the signed-out notice, unreachable services, connection reuse,
// websocket pass-through and bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <semaphore>
#include <vector>
#include <thread>

#include "relay_fixture.h"
#include "support/log_lines.h"
#include "support/relay_process_service.h"

namespace lumetra::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A service that answers every request with 200 and the body "ok".
Upstream::Handler okService() {
  return [](ServiceExchange& ex) { ex.reply(200, {{"Content-Type", "text/plain"}}, "ok"); };
}

TEST_F(RelayTest, AdmitsOnlyItsOwnHostAndWindow) {
  Upstream service(okService());
  start(service.address());
  struct Case {
    std::string name;
    std::string raw;
    int status;
    std::string body;
  };
  const std::string origin = "Origin: " + page() + "\r\n";
  auto raw = [&](std::string_view method, std::string_view hostValue, std::string extra = {}) {
    return std::string(method) + " /desk HTTP/1.1\r\nHost: " + std::string(hostValue) + "\r\n" + keyLine() + extra +
           "Content-Length: 0\r\n\r\n";
  };
  const Case cases[] = {
      {"localhost", raw("GET", "localhost:" + std::to_string(port())), 403, "not here\n"},
      {"other host", raw("GET", "service.example"), 403, "not here\n"},
      {"POST without origin", raw("POST", host()), 403, "not from this window\n"},
      {"POST foreign origin", raw("POST", host(), "Origin: https://evil.example\r\n"), 403, "not from this window\n"},
      {"PUT without origin", raw("PUT", host()), 403, "not from this window\n"},
      {"websocket without origin", raw("GET", host(), "Connection: Upgrade\r\nUpgrade: websocket\r\n"), 403,
       "not from this window\n"},
      {"GET", raw("GET", host()), 200, "ok"},
      {"GET foreign origin", raw("GET", host(), "Origin: https://evil.example\r\n"), 200, "ok"},
      {"POST page origin", raw("POST", host(), origin), 200, "ok"},
      {"DELETE page origin", raw("DELETE", host(), origin), 200, "ok"},
  };
  PageClient client(port());  // one connection: refusals without a body keep it open
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(client.send(c.raw)) << c.name;
    auto answer = client.answer();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->body, c.body) << c.name;
    if (c.status == 403) {
      EXPECT_THAT(answer->header("Content-Type"), StartsWith("text/plain")) << c.name;
    }
    if (c.status == 200) ++forwarded;
    EXPECT_EQ(service.seen().size(), forwarded) << c.name;
  }
}

// Any program on the machine can reach the relay's port and write the relay's Host and
// the page's Origin; only the window's web view holds the key. Whatever else a request
// gets right, without the key it reaches nothing, and the key itself never reaches the
// service.
TEST_F(RelayTest, ServesOnlyTheWindowThatHoldsTheKey) {
  LogLines records;
  log_ = records.logger();
  Upstream service(okService());
  start(service.address());
  setToken("the-sign-in");
  const auto& k = relay_->key();
  ASSERT_EQ(k.value.size(), 64u);
  std::string guess = k.value;
  guess.back() = guess.back() == '0' ? '1' : '0';
  const HeaderList fromPage{{"Origin", page()}};
  const HeaderList upgrade{{"Origin", page()},
                           {"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                           {"Sec-WebSocket-Version", "13"}};
  auto with = [](HeaderList headers, std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return headers;
  };
  struct Case {
    std::string name;
    std::string raw;
  };
  const Case refused[] = {
      {"GET, no key", keyless("GET", "/api/settings")},
      {"GET with the page's Origin, no key", keyless("GET", "/api/moments/stream", fromPage)},
      {"POST with the page's Origin, no key", keyless("POST", "/api/settings", fromPage, "{}")},
      {"absolute target, no key", keyless("GET", page() + "/api/settings")},
      {"a guessed key", keyless("GET", "/desk", {{"Cookie", k.name + "=" + guess}})},
      {"the key cut short", keyless("GET", "/desk", {{"Cookie", k.name + "=" + k.value.substr(1)}})},
      {"the key with more after it", keyless("GET", "/desk", {{"Cookie", k.name + "=" + k.value + "0"}})},
      {"the key under another name", keyless("GET", "/desk", {{"Cookie", "session=" + k.value}})},
      {"the cookie's name without a value", keyless("GET", "/desk", {{"Cookie", k.name}})},
      {"the key in another header", keyless("GET", "/desk", {{"Authorization", "Bearer " + k.value}})},
      {"websocket handshake, no key", keyless("GET", "/socket", upgrade)},
      {"websocket handshake, a guessed key", keyless("GET", "/socket", with(upgrade, "Cookie", k.name + "=" + guess))},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto answer = once(c.raw);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(answer->body, "not from this window\n");
  }
  EXPECT_TRUE(service.seen().empty());
  // One record for the run of refusals, and never the key.
  EXPECT_EQ(records.count("refused requests that didn't come from the window"), 1u);

  const Case admitted[] = {
      {"the key alone", keyless("GET", "/desk", {{"Cookie", key()}})},
      {"the key among the page's cookies", keyless("GET", "/desk", {{"Cookie", "a=1; " + key() + ";b=2"}})},
      {"a page's cookie of the same name beside it",
       keyless("GET", "/desk", {{"Cookie", k.name + "=" + guess}, {"Cookie", key()}})},
  };
  for (const auto& c : admitted) {
    SCOPED_TRACE(c.name);
    auto answer = once(c.raw);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.count("Cookie"), 0u);
    EXPECT_EQ(r.header("Authorization"), "Bearer the-sign-in");
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(k.value), std::string::npos) << name;
  }
  // A new run of refusals after the window's requests: a record again.
  ASSERT_TRUE(once(keyless("GET", "/desk")));
  EXPECT_EQ(records.count("refused requests that didn't come from the window"), 2u);
  for (const auto& line : records.lines()) EXPECT_EQ(line.find(k.value), std::string::npos) << line;
}

// A request from another process of this machine, or another user's, with everything
// right but the key: the port is visible to all in /proc/net/tcp.
TEST_F(RelayTest, AnotherProcessOrUserGetsNothing) {
  Upstream service(okService());
  start(service.address());
  setToken("the-sign-in");
  const std::string raw = keyless("GET", "/api/settings", {{"Origin", page()}});
  const unsigned short relayPort = port();
  auto askFromChild = [&](bool otherUser) -> std::string {
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    pid_t child = fork();
    if (child == 0) {
      // Only async-signal-safe calls from here on.
      close(out[0]);
      if (otherUser && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                        setresuid(65534, 65534, 65534) != 0)) {
        _exit(2);
      }
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(relayPort);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(3);
      if (write(fd, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size())) _exit(4);
      char buf[512];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0 && write(out[1], buf, static_cast<std::size_t>(n)) != n) _exit(5);
      _exit(0);
    }
    close(out[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return got;
  };
  EXPECT_THAT(askFromChild(false), StartsWith("HTTP/1.1 403"));
  if (geteuid() == 0) {
    EXPECT_THAT(askFromChild(true), StartsWith("HTTP/1.1 403"));
  }
  EXPECT_TRUE(service.seen().empty());
}

// With a service address that has a path, the page's path stays below it, however it
// spells its dot segments.
TEST_F(RelayTest, DotSegmentsStayBelowTheServicePath) {
  Upstream service([](ServiceExchange& ex) { ex.reply(200, {}, ex.request().target); });
  start(service.address() + "/base");
  for (std::string target : {"/../admin", "/a/../../admin", "/%2e%2e/admin", "/.%2E/admin", "/./x/../admin"}) {
    SCOPED_TRACE(target);
    auto answer = once(request("GET", target));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "/base/admin");
  }
}

TEST_F(RelayTest, RefusedRequestWithBodyIsReadOrClosed) {
  Upstream service(okService());
  start(service.address());
  PageClient client(port());
  ASSERT_TRUE(client.send(request("POST", "/x", {}, "small body")));
  auto first = client.answer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 403);
  EXPECT_TRUE(first->keepAlive);
  // The small body was read and dropped: the connection goes on.
  ASSERT_TRUE(client.send(request("GET", "/next")));
  auto second = client.answer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  ASSERT_EQ(service.seen().size(), 1u);
  EXPECT_EQ(service.seen()[0].target, "/next");

  // A large one isn't read: the answer says close, and the relay closes.
  PageClient big(port());
  ASSERT_TRUE(big.send(request("POST", "/x", {}, std::string(2 << 20, 'x'))));
  auto refused = big.answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_FALSE(refused->keepAlive);
  big.shutdownSend();
  EXPECT_TRUE(big.closed());
}

TEST_F(RelayTest, RewritesTheRequestForTheService) {
  Upstream service(okService());
  start(service.address());
  setToken("token-1");
  auto answer = once(request("GET", "/desk?x=1",
                             {{"Origin", "https://evil.example"},
                              {"Authorization", "Basic cGFnZTpwYXNz"},
                              {"Cookie", "session=page"},
                              {"Referer", page() + "/before"},
                              {"Forwarded", "for=10.0.0.1"},
                              {"X-Forwarded-For", "10.0.0.1"},
                              {"X-Forwarded-Host", "evil.example"},
                              {"X-Forwarded-Proto", "https"},
                              {"Connection", "keep-alive, X-Hop"},
                              {"X-Hop", "secret"},
                              {"Keep-Alive", "timeout=5"},
                              {"Proxy-Authorization", "Basic eA=="},
                              {"TE", "trailers"},
                              {"Accept", "text/html"}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& got = seen[0];
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/desk?x=1");
  EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(service.port()));
  EXPECT_EQ(got.count("Authorization"), 1u);
  EXPECT_EQ(got.header("Authorization"), "Bearer token-1");
  EXPECT_EQ(got.header("Origin"), service.address());
  EXPECT_EQ(got.header("Accept"), "text/html");
  for (const char* gone : {"Cookie", "Referer", "Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                           "X-Forwarded-Proto", "X-Hop", "Keep-Alive", "Proxy-Authorization", "TE"}) {
    EXPECT_EQ(got.count(gone), 0u) << gone;
  }
}

TEST_F(RelayTest, ReadsTheTokenAfreshForEveryRequest) {
  Upstream service(okService());
  start(service.address());
  PageClient client(port());
  for (const std::string token : {"", "first", "second", ""}) {
    setToken(token);
    ASSERT_TRUE(client.send(request("GET", "/", {{"Authorization", "Bearer from-page"}})));
    ASSERT_TRUE(client.answer());
    auto got = service.seen().back();
    if (token.empty()) {
      EXPECT_EQ(got.count("Authorization"), 0u);
    } else {
      EXPECT_EQ(got.header("Authorization"), "Bearer " + token);
    }
  }
  // All on one connection to the service.
  EXPECT_EQ(service.accepted(), 1u);
}

TEST_F(RelayTest, JoinsTheServicePathAndQuery) {
  Upstream service(okService());
  start(service.address() + "/base?k=v");
  struct Case {
    std::string target, want;
  };
  const Case cases[] = {
      {"/desk", "/base/desk?k=v"},
      {"/desk?x=1", "/base/desk?k=v&x=1"},
      {"/", "/base/?k=v"},
      {"/a/b%20c/", "/base/a/b%20c/?k=v"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(once(request("GET", c.target))) << c.target;
    EXPECT_EQ(service.seen().back().target, c.want) << c.target;
  }
}

TEST_F(RelayTest, ChangesTheAnswerForThePage) {
  std::string location;
  std::mutex mu;
  Upstream service([&](ServiceExchange& ex) {
    std::lock_guard lock(mu);
    ex.reply(302, {{"Location", location},
                   {"Set-Cookie", "session=1; HttpOnly"},
                   {"Set-Cookie", "other=2"},
                   {"X-Frame-Options", "DENY"},
                   {"Connection", "X-Hop"},
                   {"X-Hop", "1"},
                   {"Content-Security-Policy", "default-src 'self'"}});
  });
  start(service.address());
  const std::string origin = service.address();
  struct Case {
    std::string location, want;
  };
  const Case cases[] = {
      {origin + "/desk", page() + "/desk"},
      {origin + "/", page() + "/"},
      {origin, origin},
      {origin + "0/desk", origin + "0/desk"},
      {"/desk", "/desk"},
      {"https://other.example/desk", "https://other.example/desk"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      location = c.location;
    }
    auto answer = once(request("GET", "/go"));
    ASSERT_TRUE(answer) << c.location;
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(answer->header("Location"), c.want) << c.location;
    EXPECT_EQ(answer->count("Set-Cookie"), 0u);
    EXPECT_EQ(answer->count("X-Frame-Options"), 0u);
    EXPECT_EQ(answer->count("X-Hop"), 0u);
    EXPECT_EQ(answer->header("Content-Security-Policy"), "default-src 'self'");
  }
}

TEST_F(RelayTest, SignedOutAnswerRunsSignedOutOnlyWithTheSignIn) {
  Upstream service([](ServiceExchange& ex) {
    const auto& target = ex.request().target;
    if (target == "/plain401") {
      ex.reply(401, {}, "who are you");
    } else if (target == "/signedout") {
      ex.reply(401, {{"X-Lumetra-Signed-Out", "1"}}, "signed out");
    } else if (target == "/empty") {
      ex.reply(401, {{"X-Lumetra-Signed-Out", ""}}, "signed out");
    } else {
      ex.reply(403, {{"X-Lumetra-Signed-Out", "1"}}, "forbidden");
    }
  });
  start(service.address());
  // None of these may call signedOut: no token, no header, an empty header, not a 401.
  struct Case {
    std::string token, target;
    int status;
  };
  const Case quiet[] = {
      {"", "/signedout", 401},
      {"tok", "/plain401", 401},
      {"tok", "/empty", 401},
      {"tok", "/forbidden", 403},
  };
  for (const auto& c : quiet) {
    setToken(c.token);
    auto answer = once(request("GET", c.target));
    ASSERT_TRUE(answer) << c.target;
    EXPECT_EQ(answer->status, c.status) << c.target;
  }
  setToken("tok");
  auto answer = once(request("GET", "/signedout"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, "signed out");  // the answer still reaches the page
  // The calls run in order on one thread: had a quiet case called, the count would pass 1.
  EXPECT_TRUE(eventually([&] { return signedOut_.load() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(signedOut_.load(), 1);
}

TEST_F(RelayTest, UnreachableServiceAnswers502) {
  // A port that nothing listens on: bind one, note it, close it.
  unsigned short closedPort = 0;
  {
    Upstream gone(okService());
    closedPort = gone.port();
  }
  start("http://127.0.0.1:" + std::to_string(closedPort));
  PageClient client(port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.send(request("GET", "/desk")));
    auto answer = client.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 502);
    EXPECT_THAT(answer->body, StartsWith("The service isn't reachable: "));
    EXPECT_THAT(answer->body, HasSubstr("connection refused"));
    EXPECT_EQ(answer->body.back(), '\n');
    EXPECT_TRUE(answer->keepAlive);
  }
  ASSERT_TRUE(client.send(request("HEAD", "/desk")));
  auto head = client.answer(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 502);
  EXPECT_TRUE(head->body.empty());
}

TEST_F(RelayTest, MisbehavingServicesAre502) { expectEachMisbehaviourIs502(); }

TEST_F(RelayTest, ReusesConnectionsAndReplacesOneTheServiceClosed) {
  std::atomic<int> n = 0;
  Upstream service([&](ServiceExchange& ex) {
    // The second and fifth answers don't say so, but the service closes the connection after them.
    int i = ++n;
    ex.reply(200, {}, "answer " + std::to_string(i));
    if (i == 2 || i == 5) ex.close();
  });
  start(service.address());
  PageClient client(port());
  auto exchange = [&](int i, const std::string& raw) {
    ASSERT_TRUE(client.send(raw)) << i;
    auto answer = client.answer();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->status, 200) << i;
    EXPECT_EQ(answer->body, "answer " + std::to_string(i));
  };
  exchange(1, request("GET", "/n"));
  exchange(2, request("GET", "/n"));
  ASSERT_TRUE(service.waitFor([](const Upstream& s) { return s.open() == 0; }));
  // A request with a body isn't sent on a connection the service has closed.
  exchange(3, request("POST", "/n", {{"Origin", page()}}, "body"));
  exchange(4, request("GET", "/n"));
  exchange(5, request("GET", "/n"));
  // One without a body may be: it goes again on a new connection.
  exchange(6, request("GET", "/n"));
  EXPECT_EQ(service.accepted(), 3u);
  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_EQ(seen[2].connection, seen[3].connection);
  EXPECT_EQ(seen[3].connection, seen[4].connection);
  EXPECT_NE(seen[4].connection, seen[5].connection);
  EXPECT_EQ(seen[2].body, "body");
}

// A connection waiting for the page's next request keeps no body buffers: a thousand
// idle keep-alive connections would otherwise hold a quarter of a gigabyte.
TEST_F(RelayTest, IdleConnectionsHoldNoBodyBuffers) {
  Upstream service([](ServiceExchange& ex) { ex.reply(200, {}, std::string(300 * 1024, 'a')); });
  start(service.address());
  constexpr int kConnections = 16;
  std::vector<std::unique_ptr<PageClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<PageClient>(port()));
    ASSERT_TRUE(clients.back()->send(request("POST", "/up", {{"Origin", page()}}, std::string(200 * 1024, 'b'))));
  }
  for (auto& client : clients) {
    auto answer = client->answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body.size(), 300u * 1024);
    EXPECT_TRUE(answer->keepAlive);
  }
  EXPECT_EQ(relay_->counts().clients, static_cast<std::size_t>(kConnections));
  // What is left is room for the next header, a few kilobytes each.
  EXPECT_TRUE(eventually([&] { return relay_->counts().buffered <= kConnections * 8 * 1024; }))
      << relay_->counts().buffered << " bytes";
  clients.clear();
  EXPECT_TRUE(eventually([&] { return relay_->counts().buffered == 0; })) << relay_->counts().buffered << " bytes";
}

// A relay that stops while its connections wait for the page's next request (alone, or with
// others in an exchange) lets go of them: each one's connection to the service closes.
TEST_F(RelayTest, StoppingLetsGoOfConnectionsThatWaitForThePage) {
  std::counting_semaphore<> release(0);
  Upstream service([&](ServiceExchange& ex) {
    if (ex.request().target == "/hold") (void)release.try_acquire_for(std::chrono::seconds(60));
    ex.reply(200, {}, "ok");
  });
  start(service.address());
  PageClient waiting(port());
  ASSERT_TRUE(waiting.send(request("GET", "/first")));
  auto answer = waiting.answer();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->keepAlive);
  PageClient busy(port());
  ASSERT_TRUE(busy.send(request("GET", "/hold")));
  PageClient second(port());
  ASSERT_TRUE(second.send(request("GET", "/second")));
  ASSERT_TRUE(second.answer());
  ASSERT_TRUE(service.waitFor([](const Upstream& s) { return s.open() == 3; }));
  relay_.reset();
  release.release(1);  // the service's side of the busy one ends with its answer
  EXPECT_TRUE(service.waitFor([](const Upstream& s) { return s.open() == 0; }));
}

// While a short answer of known length passes, the connection holds buffers of about its
// size (its piece and the room to read it), not whole pieces: the check is made halfway
// through its body, with the relay waiting for the rest.
TEST_F(RelayTest, ShortAnswersPassThroughBuffersOfTheirSize) {
  struct Case {
    std::size_t length;
    std::size_t atMost;  // bytes buffered by the connection halfway through the answer
  };
  const Case cases[] = {{2000, 2 * 2000 + 16 * 1024}, {30000, 2 * 30000 + 16 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::binary_semaphore rest(0);
    const std::string body(c.length, 's');
    Upstream service([&](ServiceExchange& ex) {
      if (!ex.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n" +
                    body.substr(0, c.length / 2))) {
        return;
      }
      (void)rest.try_acquire_for(std::chrono::seconds(10));
      ex.write(body.substr(c.length / 2));
    });
    start(service.address());
    PageClient client(port());
    ASSERT_TRUE(client.send(request("GET", "/short")));
    client.begin();
    ASSERT_TRUE(client.receive([&](const Answer& a) { return a.body.size() >= c.length / 2; }));
    const std::size_t buffered = relay_->counts().buffered;
    rest.release();
    ASSERT_TRUE(client.receive([&](const Answer& a) { return a.body.size() == c.length; }));
    EXPECT_LE(buffered, c.atMost);
    EXPECT_EQ(client.current().body, body);
    client.reset();
    TearDown();
  }
}

TEST_F(RelayTest, HeadKeepsTheLengthAndTheConnection) {
  Upstream service([](ServiceExchange& ex) { ex.reply(200, {}, std::string(1234, 'x')); });
  start(service.address());
  PageClient client(port());
  ASSERT_TRUE(client.send(request("HEAD", "/file")));
  auto head = client.answer(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "1234");
  EXPECT_TRUE(head->body.empty());
  ASSERT_TRUE(client.send(request("GET", "/file")));
  auto get = client.answer();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body.size(), 1234u);
  EXPECT_EQ(service.accepted(), 1u);
}

TEST_F(RelayTest, PipelinedRequestsAreAnsweredInOrder) {
  Upstream service([](ServiceExchange& ex) { ex.reply(200, {}, ex.request().target); });
  start(service.address());
  PageClient client(port());
  ASSERT_TRUE(client.send(request("GET", "/one") + request("GET", "/two") + request("GET", "/three")));
  for (const char* want : {"/one", "/two", "/three"}) {
    auto answer = client.answer();
    ASSERT_TRUE(answer) << want;
    EXPECT_EQ(answer->body, want);
  }
}

TEST_F(RelayTest, OneSlowRequestHoldsUpNoOther) {
  std::binary_semaphore release(0);
  Upstream service([&](ServiceExchange& ex) {
    if (ex.request().target == "/slow") {
      (void)release.try_acquire_for(std::chrono::seconds(10));
    }
    ex.reply(200, {}, ex.request().target);
  });
  start(service.address());
  PageClient slow(port());
  ASSERT_TRUE(slow.send(request("GET", "/slow")));
  ASSERT_TRUE(service.waitFor([](const Upstream& s) { return s.seen().size() == 1; }));
  for (int i = 0; i < 4; ++i) {
    auto fast = once(request("GET", "/fast"));
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->body, "/fast");
  }
  EXPECT_FALSE(slow.done());
  release.release();
  auto answer = slow.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "/slow");
}

TEST_F(RelayTest, ExpectContinueIsAnsweredByTheRelay) {
  Upstream service([](ServiceExchange& ex) {
    EXPECT_EQ(ex.request().count("Expect"), 0u);
    ex.reply(200, {}, std::to_string(ex.request().body.size()));
  });
  start(service.address());
  PageClient client(port());
  ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nHost: " + host() + "\r\n" + keyLine() + "Origin: " + page() +
                          "\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = client.answer();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.send("hello"));
  auto answer = client.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "5");
}

TEST_F(RelayTest, WebsocketUpgradeNeedsThePageAndThenEchoes) {
  Upstream service([](ServiceExchange& ex) { ex.websocketEcho(); });
  start(service.address());
  setToken("ws-token");
  auto upgrade = [&](const std::string& origin) {
    HeaderList headers{{"Connection", "Upgrade"},
                       {"Upgrade", "websocket"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                       {"Sec-WebSocket-Version", "13"},
                       {"Cookie", "session=page"}};
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    return request("GET", "/socket", headers);
  };
  for (const std::string origin : {"", "https://evil.example"}) {
    auto refused = once(upgrade(origin));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, "not from this window\n");
  }
  EXPECT_TRUE(service.seen().empty());

  PageClient client(port());
  ASSERT_TRUE(client.send(upgrade(page())));
  auto switched = client.answer();
  ASSERT_TRUE(switched);
  ASSERT_EQ(switched->status, 101);
  EXPECT_EQ(switched->header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  for (const std::string& text : {std::string("hello"), std::string("second message"), std::string(300, 'w')}) {
    ASSERT_TRUE(client.sendText(text));
    EXPECT_EQ(client.readText(), text);
  }
  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Origin"), service.address());
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer ws-token");
  EXPECT_EQ(seen[0].count("Cookie"), 0u);
  client.reset();
  EXPECT_TRUE(service.waitFor([](const Upstream& s) { return s.open() == 0; }));
}

TEST_F(RelayTest, MalformedRequestsGet400AndClose) {
  Upstream service(okService());
  start(service.address());
  const std::string requests[] = {
      "GARBAGE\r\n\r\n",
      "GET /x HTTP/1.1 extra\r\nHost: " + host() + "\r\n\r\n",
      "GET /x HTTP/2.0\r\nHost: " + host() + "\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: " + host() + "\r\nBad Header\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: -1\r\n\r\n",
      "GET /x HTTP/1.1\nHost: " + host() + "\n\n",
  };
  for (const auto& raw : requests) {
    PageClient client(port());
    ASSERT_TRUE(client.send(raw));
    auto answer = client.answer();
    ASSERT_TRUE(answer) << raw;
    EXPECT_EQ(answer->status, 400) << raw;
    EXPECT_FALSE(answer->keepAlive) << raw;
    client.shutdownSend();
    EXPECT_TRUE(client.closed()) << raw;
  }
  EXPECT_TRUE(service.seen().empty());

  // Without the page closing its side, the relay closes the connection by itself.
  PageClient lingering(port());
  ASSERT_TRUE(lingering.send("GARBAGE\r\n\r\n"));
  ASSERT_TRUE(lingering.answer());
  EXPECT_TRUE(lingering.closed());
}

TEST_F(RelayTest, OversizedHeadersGet431AndClose) {
  Upstream service(okService());
  start(service.address());
  auto many = [](int count, std::size_t size) {
    HeaderList headers;
    for (int i = 0; i < count; ++i) headers.emplace_back("X-Big-" + std::to_string(i), std::string(size, 'b'));
    return headers;
  };
  // Over the whole header's limit; one field longer than a field may be.
  for (const auto& headers : {many(30, 50000), many(1, 100000), many(14, 5000)}) {
    const auto raw = request("GET", "/", headers);
    PageClient client(port());
    ASSERT_TRUE(client.send(raw));
    auto answer = client.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 431) << raw.size() << " bytes in " << headers.size() << " fields";
    EXPECT_FALSE(answer->keepAlive);
    client.shutdownSend();
    EXPECT_TRUE(client.closed());
  }
  EXPECT_TRUE(service.seen().empty());
  // Large but within the limits passes whole.
  auto fine = once(request("GET", "/", many(11, 5000)));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
  ASSERT_EQ(service.seen().size(), 1u);
  EXPECT_EQ(service.seen()[0].header("X-Big-10").size(), 5000u);
}

TEST_F(RelayTest, PageThatLeavesMidBodyEndsTheServiceExchange) {
  Upstream service(okService());
  start(service.address());
  {
    PageClient client(port());
    ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: " + host() + "\r\n" + keyLine() + "Origin: " + page() +
                            "\r\nContent-Length: 10000000\r\n\r\n"));
    ASSERT_TRUE(client.send(std::string(1 << 20, 'u')));
    ASSERT_TRUE(service.waitFor([](const Upstream& s) { return s.open() == 1; }));
    client.reset();
  }
  EXPECT_TRUE(service.waitFor([](const Upstream& s) { return s.broken() == 1 && s.open() == 0; }));
  // The relay serves on.
  auto answer = once(request("GET", "/after"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// Whether the connection is alone or others are in an exchange meanwhile (the relay then
// lets their work go first and reads the answer at once, watching the page only once it
// has to wait), a page that goes away while the service thinks ends the exchange.
TEST_F(RelayTest, PageThatLeavesWhileWaitingEndsTheServiceExchange) {
  for (const std::size_t others : {0, 1, 3}) {
    SCOPED_TRACE(std::to_string(others) + " other exchanges");
    // The service holds its answers for longer than the test waits for the relay.
    std::counting_semaphore<> release(0);
    Upstream service([&](ServiceExchange& ex) {
      (void)release.try_acquire_for(std::chrono::seconds(60));
      ex.reply(200, {}, "late");
    });
    start(service.address());
    std::vector<std::unique_ptr<PageClient>> busy;
    for (std::size_t i = 0; i < others; ++i) {
      busy.push_back(std::make_unique<PageClient>(port()));
      ASSERT_TRUE(busy.back()->send(request("GET", "/busy")));
    }
    ASSERT_TRUE(service.waitFor([&](const Upstream& s) { return s.seen().size() == others; }));
    {
      PageClient client(port());
      ASSERT_TRUE(client.send(request("GET", "/events")));
      ASSERT_TRUE(service.waitFor([&](const Upstream& s) { return s.seen().size() == others + 1; }));
      client.reset();
    }
    // The relay lets go of the service's connection without waiting for its answer.
    EXPECT_TRUE(eventually([&] { return relay_->counts().services == others; }));
    release.release(static_cast<std::ptrdiff_t>(others + 1));
    for (auto& c : busy) EXPECT_TRUE(c->answer());
    busy.clear();
    TearDown();
  }
}

// A page that goes away while an answer streams to it, whether it resets or only stops
// sending, ends the exchange: the relay lets go of the service's connection at once.
TEST_F(RelayTest, PageThatLeavesMidStreamEndsTheServiceExchange) {
  struct Case {
    std::string name;
    std::function<void(PageClient&)> leave;
  };
  const Case cases[] = {
      {"reset", [](PageClient& c) { c.reset(); }},
      {"stops sending", [](PageClient& c) { c.shutdownSend(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::binary_semaphore release(0);
    Upstream service([&](ServiceExchange& ex) {
      if (!ex.beginChunked(200, {{"Content-Type", "text/event-stream"}}) || !ex.chunk("data: one\n\n")) return;
      (void)release.try_acquire_for(std::chrono::seconds(10));
    });
    start(service.address());
    {
      PageClient client(port());
      ASSERT_TRUE(client.send(request("GET", "/events")));
      client.begin();
      ASSERT_TRUE(client.receive([](const Answer& a) { return a.body.find("data: one") != std::string::npos; }));
      c.leave(client);
      EXPECT_TRUE(eventually([&] { return relay_->counts().services == 0; }));
    }
    release.release();
    TearDown();
  }
}

TEST_F(RelayTest, ServiceResetMidAnswerEndsThePageConnection) {
  std::binary_semaphore headerSeen(0);
  Upstream service([&](ServiceExchange& ex) {
    if (ex.request().target == "/reset") {
      ex.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(100000, 'r'));
      (void)headerSeen.try_acquire_for(std::chrono::seconds(10));
      ex.reset();
    } else {
      ex.reply(200, {}, "fine");
    }
  });
  start(service.address());
  PageClient client(port());
  ASSERT_TRUE(client.send(request("GET", "/reset")));
  client.begin();
  EXPECT_TRUE(client.receive([](const Answer& a) { return a.status == 200; }));
  headerSeen.release();
  EXPECT_TRUE(client.closed());
  EXPECT_FALSE(client.done());
  auto after = once(request("GET", "/after"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "fine");
}

// At the process's descriptor limit the relay takes a page connection only together with
// the descriptor its way to the service needs: the connections beyond wait to be taken
// and are served once others close; none is taken and then answered 502.
TEST_F(RelayTest, AtTheDescriptorLimitNewConnectionsWaitInsteadOfFailing) {
#if defined(__SANITIZE_ADDRESS__)
  // This build pairs it with the undefined-behaviour sanitizer, whose type checks open a
  // pipe the first time they meet a type: at the limit they can't and report a false fault.
  GTEST_SKIP() << "the type checks of the undefined-behaviour sanitizer need descriptors";
#endif
  ServiceProcess service;  // its descriptors are not this process's
  ASSERT_TRUE(service.running());
  start(service.address());
  auto warm = once(request("GET", "/warm"));
  ASSERT_TRUE(warm);
  ASSERT_EQ(warm->status, 200);
  ASSERT_TRUE(eventually([&] { return relay_->counts().clients == 0; }));

  // The sanitizers check a type the first time they meet it, with a descriptor of their
  // own: the timer the relay waits with at the limit is met before the limit leaves none.
  { boost::asio::io_context io; boost::asio::steady_timer timer(io); }
  // The pages take their descriptors before the limit, so that a relay quicker than this
  // thread can't take the last one from them: the room left is the relay's, enough to
  // take one connection and to open the socket for the next.
  std::vector<std::unique_ptr<PageClient>> pages;
  for (int i = 0; i < 3; ++i) pages.push_back(std::make_unique<PageClient>());
  DescriptorRoom room(2);
  ASSERT_TRUE(room.applied());
  for (auto& page : pages) {
    ASSERT_TRUE(page->connect(port()));
    ASSERT_TRUE(page->send(request("GET", "/desk")));
  }
  for (auto& page : pages) {
    auto answer = page->answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    page.reset();  // makes room for the next
  }
}

TEST_F(RelayTest, StartFailsOnAnUnreadableAddress) {
  for (const char* address : {"", "not a url", "ftp://example.com"}) {
    RelayOptions options;
    options.service = address;
    auto relay = startRelay(std::move(options));
    EXPECT_FALSE(relay.has_value()) << address;
  }
}

}  // namespace
}  // namespace lumetra::test
