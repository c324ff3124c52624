#include "native/linux/front_x11.h"

#include <poll.h>

#include <cerrno>

#include "native/linux/front_naming.h"
#include "native/linux/front_sources.h"
#include "native/linux/x11.h"

namespace lumetra::native {

X11Front::X11Front(std::shared_ptr<Logger> log, std::vector<std::filesystem::path> dataDirs)
    : log_(std::move(log)), dataDirs_(std::move(dataDirs)) {}

X11Front::~X11Front() = default;

bool X11Front::trusted() { return x11Trusted(); }

Result<std::optional<FrontWindow>> X11Front::front(std::stop_token ctx) {
  std::lock_guard lock(mu_);
  if (!x_) {
    auto s = XSession::open(ctx);
    if (!s) {
      // Said once, not every reading; again only after the server has been back.
      if (s.error().kind != ErrorKind::cancelled && !down_) {
        log_->warn("observer: can't see the front application", {{"err", s.error().text}});
        down_ = true;
      }
      return fail("observer: " + s.error().text, s.error().kind);
    }
    x_ = std::move(*s);
    if (down_) {
      log_->info("observer: the X server answers again");
      down_ = false;
    }
  }
  auto f = read(ctx);
  if (!f && x_->broken()) {
    x_.reset();  // the next reading connects again
    lastWindow_ = 0;
  }
  return f;
}

Result<std::optional<FrontWindow>> X11Front::read(std::stop_token ctx) {
  auto active = x_->activeWindowGuessing(lastWindow_, ctx);
  if (!active) return fail("observer: " + active.error().text, active.error().kind);
  lastWindow_ = active->window;
  if (active->window == 0) return std::optional<FrontWindow>();
  if (!active->facts) {
    auto facts = x_->facts(active->window, false, ctx);
    if (!facts) return fail("observer: " + facts.error().text, facts.error().kind);
    active->facts = std::move(*facts);
  }
  const WindowFacts& facts = *active->facts;
  const WmClass& wc = facts.wmClass;
  const std::string& className = wc.className.empty() ? wc.instance : wc.className;
  if (className.empty()) return fail("observer: the active window has no WM_CLASS");

  if (!apps_) apps_.emplace(dataDirs_.empty() ? DesktopApps::dataDirsFromEnvironment() : dataDirs_);
  return std::optional<FrontWindow>(
      nameWindow(*apps_, {.instance = wc.instance, .className = wc.className, .title = facts.title, .pid = facts.pid}));
}

X11Events::X11Events(std::shared_ptr<Logger> log, Options options)
    // Back after a loss or up after failing at the start: the same words.
    : ThreadFront(log, "X11", options,
                  {.answers = "observer: the X server answers again",
                   .answersAgain = "observer: the X server answers again",
                   .gone = "lost the connection to the X server"},
                  "observer: the desktop hasn't answered yet"),
      poller_(log, options.dataDirs) {
  start();
}

X11Events::~X11Events() { stop(); }

Result<std::optional<FrontWindow>> X11Events::front(std::stop_token ctx) {
  if (asking_) return poller_.front(ctx);
  return ThreadFront::front(ctx);
}

// The window-title watch asks every few seconds: while the thread follows the server, its
// memory answers without a round trip to the server. Before the first answer, after a
// loss, and while the server is asked at each reading, the server is asked.
bool X11Events::trusted() { return (!asking_ && answering()) || x11Trusted(); }

std::optional<std::uint64_t> X11Events::changes() const {
  if (asking_) return std::nullopt;
  return ThreadFront::changes();
}

void X11Events::waitChange(std::stop_token ctx, std::uint64_t seen, Clock::time_point until) {
  if (!asking_) ThreadFront::waitChange(ctx, seen, until);
}

void X11Events::askEachReading() {
  asking_ = true;
  lose("observer: asking the X server at each reading");
}

Result<ThreadFront::Next> X11Events::session(std::stop_token stop) {
  if (wakeFd() < 0) {
    log().warn("observer: the X11 source can't wait for changes; asking the X server at each reading");
    askEachReading();
    return Next::end;
  }
  auto x = XSession::open(stop);
  if (!x) return fail(x.error());
  connected();
  if (!follow(**x, stop)) {
    log().warn("observer: the X server doesn't tell of changes; asking it at each reading instead");
    askEachReading();
    return Next::end;
  }
  return Next::reconnect;
}

bool X11Events::follow(XSession& x, std::stop_token stop) {
  if (auto watched = x.watchRoot(stop); !watched) return watched.error().kind == ErrorKind::cancelled || x.broken();
  active_ = 0;
  readActive(x, stop);
  while (!stop.stop_requested() && !x.broken()) {
    bool activeChanged = false, factsChanged = false;
    while (auto change = x.nextChange()) {
      if (change->what == XSession::Change::active) activeChanged = true;
      if (change->window == active_ && change->what != XSession::Change::other) factsChanged = true;
    }
    // A burst of changes is read once, after the last of it that has come.
    if (activeChanged) {
      readActive(x, stop);
      continue;
    }
    if (factsChanged) {
      readFacts(x, stop);
      continue;
    }
    pollfd fds[2] = {{x.waitFd(), POLLIN, 0}, {wakeFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
  }
  return true;
}

// The active window may have changed: follow the new one's properties from now on, then
// read it.
void X11Events::readActive(XSession& x, std::stop_token stop) {
  auto active = x.activeWindow(stop);
  if (!active) return;  // the connection broke, or the end: the loop sees it
  if (*active == active_ && active_ != 0) return;
  x.watchWindow(active_, false);
  active_ = *active;
  x.watchWindow(active_, true);
  readFacts(x, stop);
}

void X11Events::readFacts(XSession& x, std::stop_token stop) {
  if (active_ == 0) {
    showNone();
    return;
  }
  auto facts = x.facts(active_, false, stop);
  if (!facts) {
    // The window went as it was being read; the window manager names the next one.
    if (facts.error().kind != ErrorKind::cancelled && !x.broken()) showNone();
    return;
  }
  const WmClass& wc = facts->wmClass;
  show({.instance = wc.instance, .className = wc.className, .title = facts->title, .pid = facts->pid});
}

// Told of changes where the server allows it, which every X server does for the root.
std::unique_ptr<FrontSource> x11Source(std::shared_ptr<Logger> log) { return std::make_unique<X11Events>(std::move(log)); }

}  // namespace lumetra::native
