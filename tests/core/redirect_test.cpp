#include "core/redirect.h"

#include <gtest/gtest.h>

#include "core/url.h"

using namespace lumetra;

namespace {

using Kind = RedirectStep::Kind;

Hop hopOf(std::string method, std::string url, bool withBody) {
  Hop h{std::move(method), std::move(url), {}, withBody};
  h.headers.add("Authorization", "Bearer t0ken");
  h.headers.add("Cookie", "a=1");
  h.headers.add("Content-Type", "text/plain");
  h.headers.add("X-Kept", "yes");
  return h;
}

}  // namespace

TEST(Redirect, NextStepTable) {
  const std::string here = "http://127.0.0.1:8080/from";
  struct Case {
    const char* name;
    std::string method;
    bool withBody;
    int code;
    std::optional<std::string> location;
    int followed;
    bool follow;
    Kind want;
    std::string wantMethod = {};
    bool wantBody = false;
    bool wantCredentials = false;
    bool wantContentType = false;
  } cases[] = {
      {"an answer that is no redirect", "GET", false, 200, std::nullopt, 0, true, Kind::answer},
      {"a 304 is never followed", "GET", false, 304, "http://127.0.0.1:8080/to", 0, true, Kind::answer},
      {"a 300 is not followed", "GET", false, 300, "http://127.0.0.1:8080/to", 0, true, Kind::answer},
      {"not following redirects", "GET", false, 302, "http://127.0.0.1:8080/to", 0, false, Kind::answer},
      {"a redirect without Location", "POST", true, 302, std::nullopt, 0, true, Kind::answer},
      {"after ten redirects", "GET", false, 302, "http://127.0.0.1:8080/to", 10, true, Kind::tooMany},
      {"the tenth redirect is followed", "GET", false, 302, "http://127.0.0.1:8080/to", 9, true, Kind::follow,
       "GET", false, true, false},
      {"301 turns a POST into a GET", "POST", true, 301, "http://127.0.0.1:8080/to", 0, true, Kind::follow, "GET",
       false, true, false},
      {"302 turns a POST into a GET", "POST", true, 302, "http://127.0.0.1:8080/to", 0, true, Kind::follow, "GET",
       false, true, false},
      {"303 turns a PUT into a GET", "PUT", true, 303, "http://127.0.0.1:8080/to", 0, true, Kind::follow, "GET", false,
       true, false},
      {"a HEAD stays one", "HEAD", false, 302, "http://127.0.0.1:8080/to", 0, true, Kind::follow, "HEAD", false, true,
       false},
      {"307 repeats a POST", "POST", true, 307, "http://127.0.0.1:8080/to", 0, true, Kind::follow, "POST", true, true,
       true},
      {"308 repeats a PUT", "PUT", true, 308, "http://127.0.0.1:8080/to", 0, true, Kind::follow, "PUT", true, true,
       true},
      {"the scheme's case is the same origin", "GET", false, 302, "HTTP://127.0.0.1:8080/to", 0, true, Kind::follow,
       "GET", false, true, false},
      {"another port is another origin", "GET", false, 302, "http://127.0.0.1:8081/to", 0, true, Kind::follow, "GET",
       false, false, false},
      {"another host is another origin", "GET", false, 307, "http://localhost:8080/to", 0, true, Kind::follow, "GET",
       false, false, true},
      {"another scheme is another origin", "GET", false, 302, "https://127.0.0.1:8080/to", 0, true, Kind::follow,
       "GET", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Hop hop = hopOf(c.method, here, c.withBody);
    const RedirectStep step = nextStep(hop, c.code, c.location, c.followed, c.follow);
    ASSERT_EQ(step.kind, c.want);
    if (c.want != Kind::follow) continue;
    EXPECT_EQ(step.next.url, *c.location);
    EXPECT_EQ(step.next.method, c.wantMethod);
    EXPECT_EQ(step.next.withBody, c.wantBody);
    EXPECT_EQ(step.next.headers.has("Authorization"), c.wantCredentials);
    EXPECT_EQ(step.next.headers.has("Cookie"), c.wantCredentials);
    EXPECT_EQ(step.next.headers.has("Content-Type"), c.wantContentType);
    EXPECT_EQ(step.next.headers.get("X-Kept"), "yes");
  }
}

TEST(Url, OriginLoopbackAndRedaction) {
  EXPECT_EQ(urlOrigin("http://127.0.0.1/x"), "http://127.0.0.1:80");
  EXPECT_EQ(urlOrigin("HTTPS://Example.COM/x?y#z"), "https://example.com:443");
  EXPECT_EQ(urlOrigin("http://[::1]:9000"), "http://[::1]:9000");
  EXPECT_EQ(urlOrigin("/relative"), std::nullopt);
  EXPECT_EQ(urlOrigin("not a url"), std::nullopt);

  for (const char* url : {"http://localhost:1/", "http://127.0.0.1:2/x", "http://127.9.9.9", "http://[::1]:3/"}) {
    EXPECT_TRUE(isLoopbackUrl(url)) << url;
  }
  for (const char* url : {"http://example.com/", "http://10.0.0.1/", "http://localhost.example/", "nonsense"}) {
    EXPECT_FALSE(isLoopbackUrl(url)) << url;
  }

  EXPECT_EQ(redactedUrl("http://me:secret@127.0.0.1:1/x"), "http://me:***@127.0.0.1:1/x");
  EXPECT_EQ(redactedUrl("http://me@127.0.0.1:1/x"), "http://me@127.0.0.1:1/x");
  EXPECT_EQ(redactedUrl("http://127.0.0.1:1/x?q=secret"), "http://127.0.0.1:1/x?q=secret");
  EXPECT_EQ(redactedUrl("no url: at all"), "no url: at all");
}
