// The Linux layer against a real X server (Xvfb with openbox): run inside
// scripts/with-session.sh, which sets DISPLAY.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/process.h"
#include "core/tasks.h"
#include "native/linux/desktop_platform.h"
#include "native/linux/front_x11.h"
#include "observer/redact.h"
#include "observer/source_probe.h"
#include "observer/watch.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

using namespace lumetra;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool haveDisplay() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

// Windows this test makes itself, with exactly the properties a case needs.
class Windows {
 public:
  Windows() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_) == 0) screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~Windows() { xcb_disconnect(c_); }
  bool ok() const { return screen_ != nullptr; }

  // Until a window manager runs (it names its check window on the root): a session
  // started on a busy machine may still be bringing it up.
  bool waitForWindowManager() {
    const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
    for (int i = 0; i < 3000; ++i) {
      auto* r = xcb_get_property_reply(
          c_, xcb_get_property(c_, 0, screen_->root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
      const bool up = r != nullptr && xcb_get_property_value_length(r) == 4;
      std::free(r);
      if (up) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  struct Spec {
    std::string instance{}, className{};
    std::optional<std::string> netName{};  // _NET_WM_NAME (UTF-8)
    std::optional<std::string> wmName{};   // WM_NAME
    const char* wmNameType = "STRING";
    bool withPid = true;
  };

  xcb_window_t make(const Spec& s) {
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, 10, 10, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, 0, nullptr);
    const std::string cls = s.instance + '\0' + s.className + '\0';
    set(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, cls);
    if (s.netName) set(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), *s.netName);
    if (s.wmName) set(w, XCB_ATOM_WM_NAME, atom(s.wmNameType), *s.wmName);
    if (s.withPid) {
      const uint32_t pid = static_cast<uint32_t>(::getpid());
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    xcb_map_window(c_, w);
    xcb_flush(c_);
    waitManaged(w);
    return w;
  }

  // Until the window manager has taken the window on (it sets WM_STATE), so that its
  // taking the focus of a new window doesn't race with a test's activation.
  void waitManaged(xcb_window_t w) {
    const xcb_atom_t state = atom("WM_STATE");
    for (int i = 0; i < 1000; ++i) {
      auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, state, XCB_GET_PROPERTY_TYPE_ANY, 0, 2), nullptr);
      const bool managed = r != nullptr && r->type != XCB_ATOM_NONE;
      std::free(r);
      if (managed) return;
      std::this_thread::sleep_for(10ms);
    }
    // What the server and the window manager make of it, for the failure's report.
    const std::string id = std::to_string(w);
    auto info = runProcess(
        "sh", {"-c", "xwininfo -id " + id + "; xprop -id " + id + "; xprop -root _NET_CLIENT_LIST; pgrep -a openbox"}, {});
    ADD_FAILURE() << "window " << w << " wasn't managed\n" << (info ? info->out + info->err : "");
  }

  void destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    xcb_aux_sync();
  }

  void setNetName(xcb_window_t w, const std::string& title) {
    set(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), title);
    xcb_aux_sync();
  }

 private:
  void set(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, const std::string& v) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, prop, type, 8, static_cast<uint32_t>(v.size()), v.data());
  }
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }
  void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
};

// Makes the window the active one and waits until it stays so.
void activate(uint32_t window) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto r = runProcess("xdotool", {"windowactivate", "--sync", std::to_string(window)}, {}, {.limit = 1000ms});
    if (!r || r->exitStatus != 0) continue;
    std::this_thread::sleep_for(20ms);
    auto active = runProcess("xdotool", {"getactivewindow"}, {}, {.limit = 1000ms});
    if (active && active->exitStatus == 0 && std::stoul(active->out) == window) return;
  }
  FAIL() << "couldn't activate window " << window;
}

// A real X application running until the test ends.
class Xterm {
 public:
  // `name`: its instance name (WM_CLASS), to find its window by.
  Xterm(std::string name, std::string title) : name_(std::move(name)), title_(std::move(title)) {
    runner_ = std::jthread([this](std::stop_token ctx) { runProcess("xterm", {"-name", name_, "-T", title_}, ctx); });
  }
  // Its window, once it has one.
  uint32_t window() const {
    auto r = runProcess("xdotool", {"search", "--sync", "--classname", "^" + name_ + "$"}, {}, {.limit = 10000ms});
    if (!r || r->exitStatus != 0 || r->out.empty()) return 0;
    return static_cast<uint32_t>(std::stoul(r->out));
  }

 private:
  std::string name_, title_;
  std::jthread runner_;
};

// The window in front, which the test expects there to be.
native::FrontWindow front(native::FrontSource& source) {
  auto w = source.front({});
  if (!w) ADD_FAILURE() << w.error().text;
  if (w && !*w) ADD_FAILURE() << "no active window";
  return w && *w ? **w : native::FrontWindow{};
}

class X11 : public testing::Test {
 protected:
  void SetUp() override {
    if (!haveDisplay()) GTEST_SKIP() << "needs an X server (run inside scripts/with-session.sh)";
    data_ = tmp_.path();
    fs::create_directories(data_ / "applications");
    std::ofstream(data_ / "applications" / "org.example.Alpha.desktop")
        << "[Desktop Entry]\nType=Application\nName=Alpha Editor\nStartupWMClass=AlphaApp\nExec=alpha\n";
    ASSERT_TRUE(windows_.ok());
    ASSERT_TRUE(windows_.waitForWindowManager());
  }

  std::shared_ptr<Logger> logger() { return log_.logger(); }
  std::size_t logged(std::string_view needle) { return log_.count(needle); }

  test::TempDir tmp_;
  fs::path data_;
  Windows windows_;
  test::LogLines log_;
};

TEST_F(X11, ReportsEachActiveWindowInTurn) {
  const std::string alphaTitle = "Alpha \xE2\x80\x94 notes.txt";
  const auto alpha = windows_.make({.instance = "alpha", .className = "AlphaApp", .netName = alphaTitle, .wmName = "old name"});
  // No _NET_WM_NAME and no _NET_WM_PID: the title from a Latin-1 WM_NAME.
  const auto beta = windows_.make({.instance = "beta", .className = "Beta", .wmName = "Gr\xFC\xDF" "e", .withPid = false});
  native::X11Front source(logger(), {data_});

  activate(alpha);
  auto w = front(source);
  EXPECT_EQ(w.appName, "Alpha Editor");
  EXPECT_EQ(w.appId, "org.example.Alpha");
  EXPECT_EQ(w.title, alphaTitle);
  EXPECT_EQ(w.pid, ::getpid());

  activate(beta);
  w = front(source);
  EXPECT_EQ(w.appName, "Beta");
  EXPECT_EQ(w.appId, "Beta");
  EXPECT_EQ(w.title, "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(w.pid, 0);

  windows_.setNetName(alpha, "Alpha \xE2\x80\x94 plans.txt");
  activate(alpha);
  EXPECT_EQ(front(source).title, "Alpha \xE2\x80\x94 plans.txt");
  // The same window stays in front and changes its title: each reading is afresh.
  windows_.setNetName(alpha, "Alpha \xE2\x80\x94 todo.txt");
  EXPECT_EQ(front(source).title, "Alpha \xE2\x80\x94 todo.txt");

  // The window last in front goes away.
  const auto gone = windows_.make({.instance = "gone", .className = "Gone", .netName = "Soon gone"});
  activate(gone);
  EXPECT_EQ(front(source).appName, "Gone");
  windows_.destroy(gone);
  activate(beta);
  EXPECT_EQ(front(source).appName, "Beta");
}

TEST_F(X11, SensitiveTitlesClearedLongTitlesClipped) {
  const auto priv = windows_.make({.instance = "Navigator", .className = "firefox", .netName = "Private Browsing \xE2\x80\x94 Mozilla Firefox"});
  std::string longTitle;
  for (int i = 0; i < 400; ++i) longTitle += "\xC3\xA9";
  const auto wordy = windows_.make({.instance = "wordy", .className = "Wordy", .netName = longTitle});
  // A long page title in a private window: the mark comes after the 300th character.
  const auto longPrivate = windows_.make(
      {.instance = "Navigator", .className = "firefox-esr", .netName = std::string(384, 'a') + "Private Browsing"});
  // Longer than what is read of a title: the mark lies beyond it.
  const auto hugePrivate = windows_.make(
      {.instance = "Navigator", .className = "firefox-esr", .netName = std::string(20000, 'a') + "Private Browsing"});
  const auto hugeLatin = windows_.make(
      {.instance = "Navigator", .className = "firefox-esr", .wmName = std::string(20000, 'b') + "Private Browsing", .wmNameType = "STRING"});
  // A title in compound text, as xterm writes one that isn't all Latin-1.
  const auto ct = windows_.make({.instance = "ct", .className = "Ct", .wmName = "\x1B-F\xD9mega and \x1B$(BF|K\\", .wmNameType = "COMPOUND_TEXT"});
  // Through the observer's probe, which clips and clears for every desktop alike.
  observer::SourceProbe probe(std::make_shared<native::X11Front>(logger(), std::vector<fs::path>{data_}));

  activate(priv);
  auto f = probe.front({});
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(f->app, "firefox");
  EXPECT_EQ(f->title, "");

  activate(wordy);
  f = probe.front({});
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(f->title, observer::clip(longTitle));

  activate(longPrivate);
  f = probe.front({});
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(f->app, "firefox-esr");
  EXPECT_EQ(f->title, "");

  for (auto huge : {hugePrivate, hugeLatin}) {
    activate(huge);
    f = probe.front({});
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(f->app, "firefox-esr");
    EXPECT_EQ(f->title, "");
  }

  activate(ct);
  f = probe.front({});
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(f->title, "\xCE\xA9mega and \xE6\x97\xA5\xE6\x9C\xAC");
}

TEST_F(X11, RealXterms) {
  Xterm plain("lumetra-plain", "Plain title");
  Xterm greek("lumetra-greek", "\xCE\xA9mega \xE2\x88\x91");
  const uint32_t p = plain.window(), g = greek.window();
  ASSERT_NE(p, 0u);
  ASSERT_NE(g, 0u);
  windows_.waitManaged(p);
  windows_.waitManaged(g);
  // The desktop's own entries: debian-xterm.desktop names XTerm.
  native::X11Front source(logger());
  for (auto [w, title] : {std::pair{p, "Plain title"}, std::pair{g, "\xCE\xA9mega \xE2\x88\x91"}}) {
    activate(w);
    const auto f = front(source);
    EXPECT_EQ(f.appName, "XTerm");
    EXPECT_EQ(f.appId, "debian-xterm");
    EXPECT_EQ(f.title, title);
    EXPECT_GT(f.pid, 0);
  }

  // The platform: the title of a process's window.
  auto pidOf = runProcess("xdotool", {"getwindowpid", std::to_string(p)}, {});
  ASSERT_TRUE(pidOf && pidOf->exitStatus == 0);
  auto w = native::desktopPlatform()->windowText(std::stoi(pidOf->out));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Plain title");
  EXPECT_EQ(w->document, "");
}

TEST_F(X11, PlatformTrustAndWindowOfAProcess) {
  const auto platform = native::desktopPlatform();
  EXPECT_TRUE(platform->titlesTrusted(false));
  EXPECT_TRUE(platform->titlesTrusted(true));
  // A window without _NET_WM_PID: its process comes from the X-Resource extension.
  const auto mine = windows_.make({.instance = "mine", .className = "Mine", .netName = "Mine \xE2\x80\x94 active", .withPid = false});
  activate(mine);
  auto w = platform->windowText(static_cast<int32_t>(::getpid()));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Mine \xE2\x80\x94 active");
  EXPECT_EQ(w->document, "");

  // Not the active one: the topmost window of the process.
  Xterm other("lumetra-other", "Other app");
  const uint32_t o = other.window();
  ASSERT_NE(o, 0u);
  windows_.waitManaged(o);
  activate(o);
  w = platform->windowText(static_cast<int32_t>(::getpid()));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Mine \xE2\x80\x94 active");

  // A process without windows, and no process.
  w = platform->windowText(1);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), native::NoWindowText::noWindow);
  w = platform->windowText(0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), native::NoWindowText::badProcess);
}

TEST_F(X11, WatchSettlesTheRealFrontApplication) {
  const auto one = windows_.make({.instance = "one", .className = "One", .netName = "First window"});
  const auto two = windows_.make({.instance = "two", .className = "Two", .netName = "Incognito \xE2\x80\x94 Two"});
  activate(one);
  TaskGroup tasks;
  std::stop_source stop;
  auto log = logger();
  auto q = observer::watch(stop.get_token(), 20ms, log, observer::frontProbe(*native::desktopPlatform(), log),
                           [&](std::stop_token c, std::function<void(std::stop_token)> fn) { tasks.spawn(c, fn); });
  auto first = q->takeUntil({}, Clock::now() + 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->app, "One");
  EXPECT_EQ(first->title, "First window");
  EXPECT_NE(first->at, SysTime{});

  activate(two);
  auto second = q->takeUntil({}, Clock::now() + 5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->app, "Two");
  EXPECT_EQ(second->bundleId, "Two");
  EXPECT_EQ(second->title, "") << "a sensitive title is cleared";
  EXPECT_GT(second->at, first->at);

  stop.request_stop();
  tasks.joinAll();
  EXPECT_TRUE(q->closed());
}

// A private X server of this test's own, to take away and bring back.
class PrivateServer {
 public:
  PrivateServer() {
    for (int n = 150; n < 250; ++n) {
      if (!fs::exists("/tmp/.X" + std::to_string(n) + "-lock") && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
        display_ = ":" + std::to_string(n);
        break;
      }
    }
  }
  const std::string& display() const { return display_; }

  ~PrivateServer() { stop(); }

  void start() {
    server_ = std::jthread([this](std::stop_token ctx) {
      // -noreset: the probes come and go, and a reset with each last client gone would
      // keep the server busy starting over.
      runProcess("Xvfb", {display_, "-noreset", "-screen", "0", "640x480x24", "-nolisten", "tcp"}, ctx);
    });
    for (int i = 0; i < 400 && !answers(); ++i) std::this_thread::sleep_for(25ms);
    wm_ = std::jthread([this](std::stop_token ctx) {
      runProcess("sh", {"-c", "DISPLAY=" + display_ + " exec openbox --sm-disable"}, ctx);
    });
  }
  // Killed, so the server leaves its lock and socket behind: removed here.
  void stop() {
    wm_ = {};
    server_ = {};
    std::error_code ec;
    fs::remove("/tmp/.X" + display_.substr(1) + "-lock", ec);
    fs::remove("/tmp/.X11-unix/X" + display_.substr(1), ec);
  }

 private:
  bool answers() const {
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return ok;
  }

  std::string display_;
  std::jthread server_, wm_;
};

// Waits (boundedly) for a probe result that satisfies `pred`.
using Reading = Result<std::optional<native::FrontWindow>>;
template <class Pred>
Reading probeUntil(native::FrontSource& probe, Pred pred) {
  Reading r = fail("not probed");
  for (int i = 0; i < 200; ++i) {
    r = probe.front({});
    if (pred(r)) return r;
    std::this_thread::sleep_for(25ms);
  }
  return r;
}

// The platform's front source is the process's own, chosen when first asked for: this case
// needs a process of its own, in which it follows the server made here (ctest gives each
// case one).
TEST_F(X11, WithoutAServerProbesFailAndTheLogSaysSoOnce) {
  const std::string saved = std::getenv("DISPLAY");
  PrivateServer server;
  ASSERT_FALSE(server.display().empty());
  setenv("DISPLAY", server.display().c_str(), 1);
  native::X11Front probe(logger(), {data_});

  for (int i = 0; i < 3; ++i) {
    auto f = probe.front({});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text, "observer: couldn't connect to the X server");
  }
  const auto platform = native::desktopPlatform();
  EXPECT_FALSE(platform->titlesTrusted(false));
  EXPECT_FALSE(platform->windowText(static_cast<int32_t>(::getpid())));
  EXPECT_EQ(logged("level=WARN msg=\"observer: can't see the front application\" err=\"couldn't connect to the X server\""), 1u);

  // The server comes: with its window manager the probe connects (no window is active).
  server.start();
  const auto noWindow = [](const Reading& r) { return r && !*r; };
  auto f = probeUntil(probe, noWindow);
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_FALSE(*f);
  EXPECT_EQ(logged("observer: the X server answers again"), 1u);
  EXPECT_TRUE(platform->titlesTrusted(false));  // keeps its connection for the next call

  // It goes away: the probe and the titles' trust notice, and connect again once it is back.
  server.stop();
  f = probeUntil(probe, [](const Reading& r) { return !r && r.error().text == "observer: couldn't connect to the X server"; });
  EXPECT_EQ(f.error().text, "observer: couldn't connect to the X server");
  EXPECT_EQ(logged("can't see the front application"), 2u);
  // The platform's source notices the loss on its own thread.
  EXPECT_TRUE(test::eventually([&] { return !platform->titlesTrusted(false); }));
  server.start();
  f = probeUntil(probe, noWindow);
  EXPECT_TRUE(f && !*f);
  EXPECT_TRUE(platform->titlesTrusted(false));
  server.stop();

  unsetenv("DISPLAY");
  EXPECT_TRUE(test::eventually([&] { return !platform->titlesTrusted(false); }));
  auto none = native::X11Front(logger()).front({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "observer: no X display (DISPLAY is not set)");
  setenv("DISPLAY", saved.c_str(), 1);
}

// The source told of changes: each activation, a title changed in front and the window in
// front going away reach its memory without a reading asking the server.
TEST_F(X11, ToldOfEachChangeInTurn) {
  const std::string alphaTitle = "Alpha \xE2\x80\x94 notes.txt";
  const auto alpha = windows_.make({.instance = "alpha", .className = "AlphaApp", .netName = alphaTitle});
  const auto beta = windows_.make({.instance = "beta", .className = "Beta", .wmName = "Beta plans", .withPid = false});
  native::X11Events source(logger(), {.retry = 20ms, .dataDirs = {data_}});
  const auto fronts = [&](const native::FrontWindow& want) {
    return test::eventually([&] {
      auto w = source.front({});
      return w && *w && **w == want;
    });
  };
  const native::FrontWindow a{"org.example.Alpha", "Alpha Editor", alphaTitle, ::getpid()};
  const native::FrontWindow b{"Beta", "Beta", "Beta plans", 0};

  activate(alpha);
  ASSERT_TRUE(fronts(a));
  activate(beta);
  ASSERT_TRUE(fronts(b));
  activate(alpha);
  ASSERT_TRUE(fronts(a));

  // The window in front changes its title; the one behind changes its own unseen.
  windows_.setNetName(beta, "Beta sheet");
  windows_.setNetName(alpha, "Alpha \xE2\x80\x94 plans.txt");
  ASSERT_TRUE(fronts({"org.example.Alpha", "Alpha Editor", "Alpha \xE2\x80\x94 plans.txt", ::getpid()}));
  activate(beta);
  ASSERT_TRUE(fronts({"Beta", "Beta", "Beta sheet", 0}));

  // The window in front goes away: the one the window manager names next, or none.
  const auto gone = windows_.make({.instance = "gone", .className = "Gone", .netName = "Soon gone"});
  activate(gone);
  ASSERT_TRUE(fronts({"Gone", "Gone", "Soon gone", ::getpid()}));
  windows_.destroy(gone);
  ASSERT_TRUE(test::eventually([&] {
    auto w = source.front({});
    return w && (!*w || (*w)->appId != "Gone");
  }));
  activate(alpha);
  ASSERT_TRUE(fronts({"org.example.Alpha", "Alpha Editor", "Alpha \xE2\x80\x94 plans.txt", ::getpid()}));
  EXPECT_EQ(logged("can't see the front application"), 0u);
}

TEST_F(X11, ToldSourceSaysOnceWhenTheServerGoesAndFollowsItBack) {
  const std::string saved = std::getenv("DISPLAY");
  PrivateServer server;
  ASSERT_FALSE(server.display().empty());
  setenv("DISPLAY", server.display().c_str(), 1);
  native::X11Events source(logger(), {.retry = 20ms, .dataDirs = {data_}});
  const auto readingFails = [&](const std::string& why) {
    return test::eventually([&] {
      auto f = source.front({});
      return !f && f.error().text == why;
    });
  };
  const auto answers = [&] {
    return test::eventually([&] {
      auto f = source.front({});
      return f && !*f;  // no window is active on the new server
    });
  };

  EXPECT_TRUE(readingFails("observer: couldn't connect to the X server"));
  ASSERT_TRUE(test::eventually([&] { return logged("can't see the front application") == 1; }));

  EXPECT_FALSE(source.trusted());

  server.start();
  ASSERT_TRUE(answers());
  EXPECT_EQ(logged("observer: the X server answers again"), 1u);
  EXPECT_TRUE(source.trusted());  // from the source's memory while it follows the server

  server.stop();
  ASSERT_TRUE(test::eventually([&] { return !source.front({}); }));
  EXPECT_FALSE(source.trusted());
  ASSERT_TRUE(test::eventually([&] {
    return logged("level=WARN msg=\"observer: can't see the front application\" err=\"lost the connection to the X server\"") == 1;
  }));
  EXPECT_TRUE(readingFails("observer: couldn't connect to the X server"));
  EXPECT_EQ(logged("can't see the front application"), 2u) << "retries aren't logged";

  server.start();
  ASSERT_TRUE(answers());
  EXPECT_EQ(logged("observer: the X server answers again"), 2u);
  server.stop();
  setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
