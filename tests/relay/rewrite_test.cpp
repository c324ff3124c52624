// The relay's rules on parsed headers: reading the service address, admission, the
// request rewrite and the answer changes.
#include "relay/rewrite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>
#include <vector>

namespace lumetra {
namespace {

namespace http = boost::beast::http;

const RelayPage kPage{"http://127.0.0.1:4567", "127.0.0.1:4567", {"lumetra_relay", "k3y"}};

http::request<http::empty_body> parseRequest(const std::string& raw) {
  http::request_parser<http::empty_body> parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(raw), ec);
  EXPECT_FALSE(ec) << ec.message() << " in " << raw;
  return parser.release();
}

RelayTarget target(std::string_view address) {
  auto t = readRelayTarget(address);
  EXPECT_TRUE(t.has_value()) << address;
  return t.value_or(RelayTarget{});
}

TEST(RelayTarget, ReadsTheServiceAddress) {
  struct Case {
    std::string address;
    bool https;
    std::string host, port, hostHeader, origin, path, query;
  };
  const Case cases[] = {
      {"https://lumetra.app", true, "lumetra.app", "443", "lumetra.app", "https://lumetra.app", "", ""},
      {"http://127.0.0.1:8080", false, "127.0.0.1", "8080", "127.0.0.1:8080", "http://127.0.0.1:8080", "", ""},
      {"https://example.com:8443/base?k=v", true, "example.com", "8443", "example.com:8443",
       "https://example.com:8443", "/base", "k=v"},
      {"http://[::1]:9000/", false, "::1", "9000", "[::1]:9000", "http://[::1]:9000", "/", ""},
      {"HTTPS://Example.com/a%20b", true, "Example.com", "443", "Example.com", "https://Example.com", "/a%20b", ""},
  };
  for (const auto& c : cases) {
    auto t = target(c.address);
    EXPECT_EQ(t.https, c.https) << c.address;
    EXPECT_EQ(t.host, c.host) << c.address;
    EXPECT_EQ(t.port, c.port) << c.address;
    EXPECT_EQ(t.hostHeader, c.hostHeader) << c.address;
    EXPECT_EQ(t.origin, c.origin) << c.address;
    EXPECT_EQ(t.path, c.path) << c.address;
    EXPECT_EQ(t.query, c.query) << c.address;
  }
}

TEST(RelayTarget, RefusesWhatIsNoServiceAddress) {
  for (const char* address : {"", "lumetra.app", "ftp://lumetra.app", "http://", "http:///path", "not a url",
                              "//lumetra.app/x", "https://exa mple.com", "http://127.0.0.1:9r00",
                              "http://127.0.0.1:80x/base"}) {
    auto t = readRelayTarget(address);
    EXPECT_FALSE(t.has_value()) << address;
    if (!t) {
      EXPECT_FALSE(t.error().text.empty());
    }
  }
}

TEST(RelayPaths, JoinWithExactlyOneSlash) {
  struct Case {
    std::string base, path, want;
  };
  const Case cases[] = {
      {"", "/desk", "/desk"},       {"/", "/desk", "/desk"},         {"/base", "/desk", "/base/desk"},
      {"/base/", "/desk", "/base/desk"}, {"/base", "/", "/base/"},   {"/base/", "/", "/base/"},
      {"/base", "desk", "/base/desk"},   {"", "/", "/"},             {"/a%2Fb", "/c%20d", "/a%2Fb/c%20d"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.base, c.path), c.want) << c.base << " + " << c.path;
}

TEST(RelayPaths, DotSegmentsAreResolvedBeforeTheJoin) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/desk", "/desk"},           {"/", "/"},                    {"/a/b/", "/a/b/"},
      {"/a//b", "/a//b"},           {"/..", "/"},                  {"/../admin", "/admin"},
      {"/a/../../admin", "/admin"}, {"/a/./b", "/a/b"},            {"/a/.", "/a/"},
      {"/a/b/..", "/a/"},           {"/%2e%2e/admin", "/admin"},   {"/%2E./admin", "/admin"},
      {"/.%2e/x", "/x"},            {"/...", "/..."},              {"/.a/..b", "/.a/..b"},
      {"/%2e%2e%2e", "/%2e%2e%2e"}, {"/a/%2e/b", "/a/b"},          {"/a%2F..%2Fb", "/a%2F..%2Fb"},
  };
  for (const auto& c : cases) EXPECT_EQ(removeDotSegments(c.path), c.want) << c.path;
}

TEST(RelayPaths, JoinQueriesWithAmpersand) {
  EXPECT_EQ(joinQuery("", ""), "");
  EXPECT_EQ(joinQuery("k=v", ""), "k=v");
  EXPECT_EQ(joinQuery("", "x=1"), "x=1");
  EXPECT_EQ(joinQuery("k=v", "x=1&y=2"), "k=v&x=1&y=2");
}

TEST(RelayAdmission, FollowsHostThenKeyThenOrigin) {
  struct Case {
    std::string name;
    std::string raw;
    std::optional<http::status> status;
    std::string text;
  };
  const std::string key = "Cookie: lumetra_relay=k3y\r\n";
  const std::string h = "Host: 127.0.0.1:4567\r\n" + key;
  const Case cases[] = {
      {"no key", "GET /desk HTTP/1.1\r\nHost: 127.0.0.1:4567\r\n\r\n", http::status::forbidden,
       "not from this window"},
      {"no key, page origin", "POST /x HTTP/1.1\r\nHost: 127.0.0.1:4567\r\nOrigin: http://127.0.0.1:4567\r\n\r\n",
       http::status::forbidden, "not from this window"},
      {"a wrong key", "GET /desk HTTP/1.1\r\nHost: 127.0.0.1:4567\r\nCookie: lumetra_relay=k3z\r\n\r\n",
       http::status::forbidden, "not from this window"},
      {"the key among others", "GET /desk HTTP/1.1\r\nHost: 127.0.0.1:4567\r\nCookie: a=b; lumetra_relay=k3y\r\n\r\n",
       std::nullopt, ""},
      {"host before key", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", http::status::forbidden, "not here"},
      {"plain GET", "GET /desk HTTP/1.1\r\n" + h + "\r\n", std::nullopt, ""},
      {"HEAD", "HEAD / HTTP/1.1\r\n" + h + "\r\n", std::nullopt, ""},
      {"localhost", "GET / HTTP/1.1\r\nHost: localhost:4567\r\n\r\n", http::status::forbidden, "not here"},
      {"other port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:4568\r\n\r\n", http::status::forbidden, "not here"},
      {"no port", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", http::status::forbidden, "not here"},
      {"no host", "GET / HTTP/1.0\r\n\r\n", http::status::forbidden, "not here"},
      {"host before origin", "POST / HTTP/1.1\r\nHost: evil.example\r\n\r\n", http::status::forbidden, "not here"},
      {"two hosts", "GET / HTTP/1.1\r\n" + h + h + "\r\n", http::status::bad_request, "bad request"},
      {"POST without origin", "POST /x HTTP/1.1\r\n" + h + "\r\n", http::status::forbidden, "not from this window"},
      {"POST foreign origin", "POST /x HTTP/1.1\r\n" + h + "Origin: https://evil.example\r\n\r\n",
       http::status::forbidden, "not from this window"},
      {"POST origin with slash", "POST /x HTTP/1.1\r\n" + h + "Origin: http://127.0.0.1:4567/\r\n\r\n",
       http::status::forbidden, "not from this window"},
      {"POST null origin", "POST /x HTTP/1.1\r\n" + h + "Origin: null\r\n\r\n", http::status::forbidden,
       "not from this window"},
      {"POST page origin", "POST /x HTTP/1.1\r\n" + h + "Origin: http://127.0.0.1:4567\r\n\r\n", std::nullopt, ""},
      {"DELETE without origin", "DELETE /x HTTP/1.1\r\n" + h + "\r\n", http::status::forbidden,
       "not from this window"},
      {"OPTIONS without origin", "OPTIONS /x HTTP/1.1\r\n" + h + "\r\n", http::status::forbidden,
       "not from this window"},
      {"GET foreign origin", "GET / HTTP/1.1\r\n" + h + "Origin: https://evil.example\r\n\r\n", std::nullopt, ""},
      {"websocket without origin", "GET /ws HTTP/1.1\r\n" + h + "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       http::status::forbidden, "not from this window"},
      {"websocket any case", "GET /ws HTTP/1.1\r\n" + h + "Upgrade: WebSocket\r\n\r\n", http::status::forbidden,
       "not from this window"},
      {"websocket among others", "GET /ws HTTP/1.1\r\n" + h + "Upgrade: h2c, websocket\r\n\r\n",
       http::status::forbidden, "not from this window"},
      {"websocket foreign origin",
       "GET /ws HTTP/1.1\r\n" + h + "Upgrade: websocket\r\nOrigin: https://evil.example\r\n\r\n",
       http::status::forbidden, "not from this window"},
      {"websocket page origin", "GET /ws HTTP/1.1\r\n" + h + "Upgrade: websocket\r\nOrigin: http://127.0.0.1:4567\r\n\r\n",
       std::nullopt, ""},
      {"absolute form here", "GET http://127.0.0.1:4567/desk HTTP/1.1\r\nHost: elsewhere\r\n" + key + "\r\n",
       std::nullopt, ""},
      {"absolute form elsewhere", "GET http://evil.example/desk HTTP/1.1\r\n" + h + "\r\n", http::status::forbidden,
       "not here"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\n" + h + "\r\n", http::status::bad_request, "bad request"},
  };
  for (const auto& c : cases) {
    auto request = parseRequest(c.raw);
    auto refusal = admitRequest(request, kPage);
    ASSERT_EQ(refusal.has_value(), c.status.has_value()) << c.name;
    if (refusal) {
      EXPECT_EQ(refusal->status, *c.status) << c.name;
      EXPECT_EQ(refusal->text, c.text) << c.name;
      EXPECT_EQ(refusal->keyless, c.raw.find(key) == std::string::npos && c.text == "not from this window") << c.name;
    }
  }
}

TEST(RelayRequestRewrite, AimsAtTheServiceWithTheSignIn) {
  auto t = target("https://service.example:8443/base?k=v");
  auto request = parseRequest(
      "POST /desk?x=1 HTTP/1.1\r\nHost: 127.0.0.1:4567\r\nOrigin: http://127.0.0.1:4567\r\n"
      "Authorization: Basic dXNlcjpwYXNz\r\nCookie: a=b\r\nCookie: c=d\r\nReferer: http://127.0.0.1:4567/x\r\n"
      "Forwarded: for=1.2.3.4\r\nX-Forwarded-For: 1.2.3.4\r\nX-Forwarded-Host: a\r\nX-Forwarded-Proto: http\r\n"
      "X-Forwarded-Port: 80\r\nConnection: keep-alive, X-Secret\r\nX-Secret: 1\r\nKeep-Alive: timeout=5\r\n"
      "TE: trailers\r\nTrailer: X-T\r\nProxy-Authorization: Basic x\r\nProxy-Connection: keep-alive\r\n"
      "Upgrade: h2c\r\nExpect: 100-continue\r\nAccept: text/html\r\nX-Requested-With: page\r\n"
      "Content-Length: 0\r\n\r\n");
  auto forwarded = rewriteRequest(request, t, "tok-1");
  EXPECT_TRUE(forwarded.authorized);
  EXPECT_FALSE(forwarded.upgrade);
  EXPECT_EQ(request.target(), "/base/desk?k=v&x=1");
  EXPECT_EQ(request[http::field::host], "service.example:8443");
  EXPECT_EQ(request.count(http::field::authorization), 1u);
  EXPECT_EQ(request[http::field::authorization], "Bearer tok-1");
  EXPECT_EQ(request[http::field::origin], "https://service.example:8443");
  for (const char* gone : {"Cookie", "Referer", "Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                           "X-Forwarded-Proto", "X-Forwarded-Port", "Connection", "X-Secret", "Keep-Alive", "TE",
                           "Trailer", "Proxy-Authorization", "Proxy-Connection", "Upgrade", "Expect"}) {
    EXPECT_EQ(request.count(gone), 0u) << gone;
  }
  EXPECT_EQ(request["Accept"], "text/html");
  EXPECT_EQ(request["X-Requested-With"], "page");
  EXPECT_EQ(request[http::field::content_length], "0");
}

TEST(RelayRequestRewrite, WithoutTokenNoAuthorization) {
  auto t = target("http://127.0.0.1:9000");
  for (const std::string token : {"", "bad token", "bad\r\nX-Injected: 1"}) {
    auto request = parseRequest("GET / HTTP/1.1\r\nHost: 127.0.0.1:4567\r\nAuthorization: Bearer page\r\n\r\n");
    auto forwarded = rewriteRequest(request, t, token);
    EXPECT_FALSE(forwarded.authorized);
    EXPECT_EQ(request.count(http::field::authorization), 0u);
    EXPECT_EQ(request.count("X-Injected"), 0u);
    EXPECT_EQ(request[http::field::host], "127.0.0.1:9000");
  }
}

TEST(RelayRequestRewrite, OriginOnlyWhenThePageSentOne) {
  auto t = target("http://127.0.0.1:9000");
  auto without = parseRequest("GET / HTTP/1.1\r\nHost: 127.0.0.1:4567\r\n\r\n");
  rewriteRequest(without, t, "");
  EXPECT_EQ(without.count(http::field::origin), 0u);
  auto foreign = parseRequest("GET / HTTP/1.1\r\nHost: 127.0.0.1:4567\r\nOrigin: https://evil.example\r\n\r\n");
  rewriteRequest(foreign, t, "");
  EXPECT_EQ(foreign[http::field::origin], "http://127.0.0.1:9000");
}

TEST(RelayRequestRewrite, PassesWebsocketUpgradesOn) {
  auto t = target("http://127.0.0.1:9000");
  auto request = parseRequest(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:4567\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
      "Origin: http://127.0.0.1:4567\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n");
  auto forwarded = rewriteRequest(request, t, "");
  EXPECT_TRUE(forwarded.upgrade);
  EXPECT_EQ(request[http::field::connection], "Upgrade");
  EXPECT_EQ(request[http::field::upgrade], "websocket");
  EXPECT_EQ(request[http::field::sec_websocket_key], "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(request[http::field::origin], "http://127.0.0.1:9000");

  // Without "Connection: upgrade" it isn't an upgrade: the Upgrade header doesn't pass.
  auto plain = parseRequest("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:4567\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_FALSE(rewriteRequest(plain, t, "").upgrade);
  EXPECT_EQ(plain.count(http::field::upgrade), 0u);
}

TEST(RelayRequestRewrite, AbsoluteFormTargetsUseTheirPath) {
  auto t = target("http://127.0.0.1:9000/base");
  auto request = parseRequest("GET http://127.0.0.1:4567/desk?x=1 HTTP/1.1\r\nHost: 127.0.0.1:4567\r\n\r\n");
  rewriteRequest(request, t, "");
  EXPECT_EQ(request.target(), "/base/desk?x=1");
}

TEST(RelayRequestRewrite, JoinsTheServicesPathAndQueryToTheRequests) {
  struct Case {
    std::string address, target, want;
  };
  const Case cases[] = {
      {"http://s.example", "/desk", "/desk"},
      {"http://s.example/", "/desk", "/desk"},
      {"http://s.example/base", "/desk?x=1", "/base/desk?x=1"},
      {"http://s.example/base", "/", "/base/"},
      {"http://s.example/base/", "/", "/base/"},
      {"http://s.example/base?k=v", "/desk", "/base/desk?k=v"},
      {"http://s.example/base?k=v", "/desk?x=1&y=2", "/base/desk?k=v&x=1&y=2"},
      {"http://s.example/base", "/desk?", "/base/desk"},
      {"http://s.example/base", "/../../admin", "/base/admin"},
      {"http://s.example/base/", "/a/../..", "/base/"},
      {"http://s.example/base", "/a/b/..", "/base/a/"},
      {"http://s.example/base", "/a//b", "/base/a//b"},
      {"http://s.example/a/b", "/%2e%2e/c", "/a/b/c"},
      {"http://s.example", "http://127.0.0.1:4567?x=1", "/?x=1"},
      {"http://s.example/base?k=v", "/desk/timeline/entries/2027-01-03/../2027-01-04?view=week&tz=Europe%2FBerlin",
       "/base/desk/timeline/entries/2027-01-04?k=v&view=week&tz=Europe%2FBerlin"},
  };
  for (const auto& c : cases) {
    auto request = parseRequest("GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:4567\r\n\r\n");
    rewriteRequest(request, target(c.address), "");
    EXPECT_EQ(request.target(), c.want) << c.address << " + " << c.target;
  }
}

TEST(RelayHopByHop, FieldsThatConnectionNamesGoWithIt) {
  struct Case {
    std::string fields;
    std::vector<std::string> gone, kept;
  };
  std::string many = "Connection: X-1, X-2, X-3, X-4, X-5, X-6, X-7, X-8, X-9, X-10\r\n";
  std::vector<std::string> manyNames;
  for (int i = 1; i <= 10; ++i) {
    many += "X-" + std::to_string(i) + ": v\r\n";
    manyNames.push_back("X-" + std::to_string(i));
  }
  manyNames.push_back("Connection");
  const Case cases[] = {
      {"Connection: X-A, x-b\r\nX-A: 1\r\nX-B: 2\r\nX-C: 3\r\n", {"Connection", "X-A", "X-B"}, {"X-C"}},
      {"Connection: close\r\nX-A: 1\r\nConnection: X-A\r\n", {"Connection", "X-A"}, {}},
      {"Connection: Connection, Accept\r\nAccept: */*\r\nX-C: 3\r\n", {"Connection", "Accept"}, {"X-C"}},
      {"Connection: ,, X-A ,\r\nX-A: 1\r\nX-A: 2\r\n", {"Connection", "X-A"}, {}},
      {"Keep-Alive: timeout=5\r\nX-A: 1\r\n", {"Keep-Alive"}, {"X-A"}},
      {many, manyNames, {}},
  };
  for (const auto& c : cases) {
    auto request = parseRequest("GET / HTTP/1.1\r\nHost: 127.0.0.1:4567\r\n" + c.fields + "\r\n");
    removeHopByHop(request);
    for (const auto& name : c.gone) EXPECT_EQ(request.count(name), 0u) << name << " in " << c.fields;
    for (const auto& name : c.kept) EXPECT_EQ(request.count(name), 1u) << name << " in " << c.fields;
    EXPECT_EQ(request[http::field::host], "127.0.0.1:4567") << c.fields;
  }
}

http::response_header<> parseAnswer(const std::string& raw) {
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(raw), ec);
  EXPECT_FALSE(ec) << ec.message();
  return parser.release().base();
}

TEST(RelayAnswerRewrite, KeepsRedirectsInsideTheRelay) {
  auto t = target("https://service.example");
  struct Case {
    std::string location, want;
  };
  const Case cases[] = {
      {"https://service.example/desk", "http://127.0.0.1:4567/desk"},
      {"https://service.example/", "http://127.0.0.1:4567/"},
      {"https://service.example/a?b=c#d", "http://127.0.0.1:4567/a?b=c#d"},
      {"https://service.example", "https://service.example"},
      {"https://service.example.evil/x", "https://service.example.evil/x"},
      {"https://service.example:443/x", "https://service.example:443/x"},
      {"http://service.example/x", "http://service.example/x"},
      {"/desk", "/desk"},
      {"desk", "desk"},
      {"https://other.example/desk", "https://other.example/desk"},
  };
  for (const auto& c : cases) {
    auto answer = parseAnswer("HTTP/1.1 302 Found\r\nLocation: " + c.location + "\r\nContent-Length: 0\r\n\r\n");
    rewriteAnswer(answer, t, kPage, {}, false);
    EXPECT_EQ(answer[http::field::location], c.want) << c.location;
  }
}

TEST(RelayAnswerRewrite, EachLocationMovesOnItsOwn) {
  auto t = target("https://service.example");
  auto answer = parseAnswer(
      "HTTP/1.1 302 Found\r\nLocation: /desk\r\nLocation: https://service.example/timeline\r\n"
      "Location: https://service.example\r\nContent-Length: 0\r\n\r\n");
  rewriteAnswer(answer, t, kPage, {}, false);
  std::vector<std::string> locations;
  auto [first, last] = answer.equal_range(http::field::location);
  for (auto it = first; it != last; ++it) locations.emplace_back(it->value());
  EXPECT_THAT(locations,
              ::testing::ElementsAre("/desk", "http://127.0.0.1:4567/timeline", "https://service.example"));
}

TEST(RelayAnswerRewrite, DropsCookiesFramingRulesAndHopByHop) {
  auto t = target("https://service.example");
  auto answer = parseAnswer(
      "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2; HttpOnly\r\nX-Frame-Options: DENY\r\n"
      "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\nContent-Type: text/html\r\n"
      "Content-Length: 0\r\n\r\n");
  EXPECT_FALSE(rewriteAnswer(answer, t, kPage, {}, false));
  for (const char* gone : {"Set-Cookie", "X-Frame-Options", "Connection", "X-Hop", "Keep-Alive"}) {
    EXPECT_EQ(answer.count(gone), 0u) << gone;
  }
  EXPECT_EQ(answer[http::field::content_type], "text/html");
}

TEST(RelayAnswerRewrite, NoticesTheEndOfTheSignIn) {
  auto t = target("https://service.example");
  struct Case {
    std::string name;
    int status;
    std::string header;  // the whole header line, or empty
    bool authorized;
    bool want;
  };
  const Case cases[] = {
      {"signed out", 401, "X-Lumetra-Signed-Out: 1", true, true},
      {"any case", 401, "x-lumetra-signed-out: yes", true, true},
      {"no token sent", 401, "X-Lumetra-Signed-Out: 1", false, false},
      {"empty header", 401, "X-Lumetra-Signed-Out: ", true, false},
      {"no header", 401, "", true, false},
      {"not 401", 403, "X-Lumetra-Signed-Out: 1", true, false},
      {"200", 200, "X-Lumetra-Signed-Out: 1", true, false},
  };
  for (const auto& c : cases) {
    auto answer = parseAnswer("HTTP/1.1 " + std::to_string(c.status) + " X\r\n" +
                              (c.header.empty() ? "" : c.header + "\r\n") + "Content-Length: 0\r\n\r\n");
    Forwarded forwarded;
    forwarded.authorized = c.authorized;
    EXPECT_EQ(rewriteAnswer(answer, t, kPage, forwarded, false), c.want) << c.name;
  }
}

TEST(RelayAnswerRewrite, AnUpgradeAnswerStaysAnUpgrade) {
  auto t = target("http://127.0.0.1:9000");
  auto answer = parseAnswer(
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSet-Cookie: a=1\r\n\r\n");
  rewriteAnswer(answer, t, kPage, {}, true);
  EXPECT_EQ(answer[http::field::connection], "Upgrade");
  EXPECT_EQ(answer[http::field::upgrade], "websocket");
  EXPECT_EQ(answer[http::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(answer.count(http::field::set_cookie), 0u);
}

TEST(RelayFraming, OnlyChunkedOrNothing) {
  auto framing = [](const std::string& te) {
    auto answer = parseAnswer("HTTP/1.1 200 OK\r\n" + te + "\r\n");
    return plainFraming(answer);
  };
  EXPECT_TRUE(framing("Content-Length: 0\r\n"));
  EXPECT_TRUE(framing("Transfer-Encoding: chunked\r\n"));
  EXPECT_TRUE(framing("Transfer-Encoding: Chunked\r\n"));
  EXPECT_FALSE(framing("Transfer-Encoding: gzip, chunked\r\n"));
  EXPECT_FALSE(framing("Transfer-Encoding: gzip\r\n"));
}

}  // namespace
}  // namespace lumetra
