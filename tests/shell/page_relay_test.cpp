// Start-up's page relay: the window's pages load through it with the stored sign-in.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app_fixture.h"
#include "core/http.h"
#include "core/parent_pipe.h"
#include "relay/relay.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/test_server.h"

using namespace lumetra;
using namespace std::chrono_literals;
using namespace lumetra::test;

namespace {

class PageRelay : public lumetra::test::AppTest {
 protected:
  // The requests that reached the service for `path`.
  std::vector<Request> seen(const std::string& path) const {
    std::vector<Request> out;
    for (auto& r : service.requests()) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }

  // A request from the window's web view, which holds the relay's cookie.
  Result<HttpResponse> get(const std::string& url) {
    HttpRequest request{"GET", url, {}, {}};
    request.headers.set("Cookie", window.cookie(app().GetStatus().page));
    return client.send(request, {});
  }

  void signIn(const std::string& token) {
    ASSERT_TRUE(signinStore().save(service.url(), token, "Ada", "ada@example.com"));
  }

  TestServer service;
  HttpClient client{HttpClient::Options{5000ms, false}};
};

TEST_F(PageRelay, StartupPutsTheRelayIntoPageAndItCarriesTheSignIn) {
  service.route("/desk", [](const Request&) { return Reply(200, "desk"); });
  options.service = service.url();
  keepTasks = true;
  signIn("stored-token");
  start();

  const std::string page = app().GetStatus().page;
  ASSERT_TRUE(page.starts_with("http://127.0.0.1:")) << page;
  EXPECT_NE(page, service.url());
  const auto events = window.events("status");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().payload["page"], page);
  // The window holds the relay's cookie before it learns where the relay is.
  ASSERT_FALSE(window.cookie(page).empty());
  const auto all = window.events();
  for (std::size_t i = 0; i < window.eventsBeforeCookie(); ++i) {
    if (all[i].name == "status") {
      EXPECT_NE(all[i].payload["page"], page);
    }
  }

  auto answer = get(page + "/desk");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->code, 200);
  EXPECT_EQ(answer->body, "desk");
  const auto desk = seen("/desk");
  ASSERT_EQ(desk.size(), 1u);
  EXPECT_EQ(desk[0].headers.get("Authorization"), "Bearer stored-token");
  EXPECT_EQ(desk[0].headers.get("Host"), service.url().substr(std::string("http://").size()));
  EXPECT_FALSE(desk[0].headers.has("Cookie"));

  // Anyone else with the relay's address gets nothing, and the service sees nothing.
  auto foreign = client.send({"GET", page + "/desk", {}, {}}, {});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->code, 403);
  EXPECT_EQ(seen("/desk").size(), 1u);
}

TEST_F(PageRelay, AWindowThatCantHoldTheCookieLoadsTheServiceDirectly) {
  options.service = service.url();
  window.failCookiesWith("the window is closed");
  start();
  app().startPageRelay(ctx());
  EXPECT_EQ(app().GetStatus().page, service.url());
  EXPECT_EQ(consoleTexts().back(),
            "Couldn't start the window's relay, so its pages can't be signed in: the window is closed");
}

// A link opener started while the relay serves holds none of its sockets, so a browser it
// starts can't keep the relay's port bound once the shell has gone.
TEST_F(PageRelay, ALinkOpenerHoldsNoneOfItsSockets) {
  service.route("/desk", [](const Request&) { return Reply(200, "desk"); });
  options.service = service.url();
  const auto record = dir / "descriptors";
  const auto opener = dir / "opener.sh";
  std::ofstream(opener) << "#!/bin/sh\nexec ls /proc/self/fd > '" << record.string() << "'\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  options.opener = opener.string();
  start();
  app().startPageRelay(ctx());
  const std::string page = app().GetStatus().page;
  ASSERT_TRUE(page.starts_with("http://127.0.0.1:")) << page;
  ASSERT_TRUE(get(page + "/desk"));

  app().OpenInBrowser();
  // 3 is the one ls reads the folder with: the lowest free number, had nothing leaked.
  EXPECT_EQ(test::readFile(record), "0\n1\n2\n3\n");
}

TEST_F(PageRelay, SignInChangesCountFromTheNextRequest) {
  service.route("/desk", [](const Request&) { return Reply(200, "desk"); });
  service.route("/ended", [](const Request&) { return Reply(401, "signed out").header("X-Lumetra-Signed-Out", "1"); });
  options.service = service.url();
  start();
  app().startPageRelay(ctx());
  const std::string page = app().GetStatus().page;
  ASSERT_NE(page, service.url());

  // Without a stored sign-in the request goes without Authorization; with one, with it.
  ASSERT_TRUE(get(page + "/desk"));
  signIn("first");
  ASSERT_TRUE(get(page + "/desk"));
  const auto desk = seen("/desk");
  ASSERT_EQ(desk.size(), 2u);
  EXPECT_FALSE(desk[0].headers.has("Authorization"));
  EXPECT_EQ(desk[1].headers.get("Authorization"), "Bearer first");

  // The service ends the sign-in: the answer reaches the page and the sign-in is forgotten.
  auto answer = get(page + "/ended");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code, 401);
  // The console line comes last, after the status.
  ASSERT_TRUE(eventually([&] { return consoleTexts().back() == "This computer is signed out of Lumetra."; }));
  EXPECT_EQ(app().GetStatus().signin, "needed");
  EXPECT_EQ(signinStore().token(service.url()), "");
  ASSERT_TRUE(get(page + "/desk"));
  EXPECT_FALSE(seen("/desk").back().headers.has("Authorization"));
}

TEST_F(PageRelay, AnUnreadableServiceAddressLeavesThePageOnTheService) {
  options.service = "lumetra.example";
  keepTasks = true;
  start();
  EXPECT_EQ(app().GetStatus().page, "lumetra.example");
  const auto lines = consoleTexts();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Shell started. Reporting to lumetra.example");
  EXPECT_TRUE(lines[1].starts_with("Couldn't start the window's relay, so its pages can't be signed in: "))
      << lines[1];
  for (const auto& e : window.events("status")) EXPECT_EQ(e.payload["page"], "lumetra.example");
}

// A descriptor of the test's own, closed at the end.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// What has come out at `fd` so far, read without waiting; `ended` is set when the writers'
// end came too (a pipe all of whose writers have closed, a file read to its end).
std::string drain(int fd, bool* ended = nullptr) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  if (ended) *ended = n == 0;
  return got;
}

// The descriptor's number in the environment, as a parent that starts the shell sets it.
void nameInEnvironment(int fd) { ::setenv(kRelayKeyFdVariable, std::to_string(fd).c_str(), 1); }

// A parent that started the shell with a pipe for the relay's key (a benchmark that drives
// the relay from outside) reads it there exactly once, and it is the window's own cookie.
TEST_F(PageRelay, AParentsPipeGetsTheKeyOnceAndNothingLaterSeesTheVariable) {
  service.route("/desk", [](const Request&) { return Reply(200, "desk"); });
  options.service = service.url();
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Fd reading{ends[0]};
  nameInEnvironment(ends[1]);  // the pipe takes over the writing end
  auto pipe = takeParentPipe(kRelayKeyFdVariable);
  ASSERT_TRUE(pipe) << pipe.error().text;
  EXPECT_EQ(std::getenv(kRelayKeyFdVariable), nullptr);
  // Not before start-up: the relay doesn't run yet.
  options.relayKeyPipe = std::make_shared<ParentPipe>(std::move(*pipe));
  EXPECT_EQ(drain(reading.fd), "");

  start();
  app().startPageRelay(ctx());
  const std::string page = app().GetStatus().page;
  bool ended = false;
  const std::string got = drain(reading.fd, &ended);
  EXPECT_TRUE(ended) << "the shell still holds the pipe";
  ASSERT_FALSE(window.cookie(page).empty());
  EXPECT_EQ(got, window.cookie(page) + "\n");
  EXPECT_EQ(logText().find(window.cookie(page)), std::string::npos);

  // It is what the relay asks for.
  HttpRequest request{"GET", page + "/desk", {}, {}};
  request.headers.set("Cookie", got.substr(0, got.size() - 1));
  auto answer = client.send(request, {});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->code, 200);
}

// A descriptor that isn't a pipe's writing end is refused: nothing is ever written to it,
// and the variable is gone all the same.
struct NotAPipe {
  const char* name;
  // Opens the descriptor to hand over and, in `peer`, where what is written to it shows.
  void (*open)(const lumetra::test::TempDir& dir, Fd& handed, Fd& peer);

  friend void PrintTo(const NotAPipe& c, std::ostream* out) { *out << c.name; }
};

class KeyPipeRefused : public PageRelay, public ::testing::WithParamInterface<NotAPipe> {};

TEST_P(KeyPipeRefused, GetsNothing) {
  options.service = service.url();
  Fd handed, peer;
  GetParam().open(dir, handed, peer);
  ASSERT_GE(handed.fd, 0);
  nameInEnvironment(handed.fd);
  auto pipe = takeParentPipe(kRelayKeyFdVariable);
  EXPECT_EQ(std::getenv(kRelayKeyFdVariable), nullptr);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().text.find(kRelayKeyFdVariable), 0u) << pipe.error().text;

  start();
  app().startPageRelay(ctx());
  ASSERT_NE(app().GetStatus().page, service.url());
  EXPECT_EQ(drain(peer.fd), "");
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, KeyPipeRefused,
    ::testing::Values(
        NotAPipe{"ARegularFile",
                 [](const lumetra::test::TempDir& dir, Fd& handed, Fd& peer) {
                   const std::string file = (dir / "key").string();
                   handed.fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
                   peer.fd = ::open(file.c_str(), O_RDONLY);
                 }},
        NotAPipe{"ASocket",
                 [](const lumetra::test::TempDir&, Fd& handed, Fd& peer) {
                   int ends[2];
                   if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return;
                   handed.fd = ends[0];
                   peer.fd = ends[1];
                 }},
        NotAPipe{"APipesReadingEnd",
                 [](const lumetra::test::TempDir&, Fd& handed, Fd& peer) {
                   int ends[2];
                   if (::pipe(ends) != 0) return;
                   handed.fd = ends[0];
                   peer.fd = ::dup(ends[0]);
                   ::close(ends[1]);
                 }}),
    [](const ::testing::TestParamInfo<NotAPipe>& info) { return std::string(info.param.name); });

}  // namespace
