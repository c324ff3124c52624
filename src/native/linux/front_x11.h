#pragma once
// The front window on Linux under X11: the active window (EWMH), its WM_CLASS named
// through the desktop's application entries, its title and _NET_WM_PID. The source chosen
// at start is X11Events, told of changes; X11Front asks, where the server won't tell.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "native/front.h"
#include "native/linux/desktop_apps.h"
#include "native/linux/front_thread.h"

namespace lumetra::native {

class XSession;

// Asks the server at each reading. One connection to the X server is kept for the life of
// the source and made again when the server has gone; no process is started per reading.
// While the same window stays in front a reading takes one round trip to the server.
class X11Front final : public FrontSource {
 public:
  // `dataDirs`: where the application entries are (empty: the XDG folders of the
  // environment at the first reading).
  explicit X11Front(std::shared_ptr<Logger> log, std::vector<std::filesystem::path> dataDirs = {});
  ~X11Front() override;

  // App id: the entry's id, else the WM_CLASS class; name: the entry's Name, else the
  // class. Title: _NET_WM_NAME, else WM_NAME. Nothing while no window is active.
  Result<std::optional<FrontWindow>> front(std::stop_token ctx) override;
  // An X server of $DISPLAY whose window manager keeps _NET_ACTIVE_WINDOW answers.
  bool trusted() override;
  std::string name() const override { return "X11"; }

 private:
  Result<std::optional<FrontWindow>> read(std::stop_token ctx);

  std::mutex mu_;  // one reading at a time; guards everything below
  std::shared_ptr<Logger> log_;
  std::vector<std::filesystem::path> dataDirs_;
  std::unique_ptr<XSession> x_;
  uint32_t lastWindow_ = 0;  // the window active at the last reading, asked about first
  std::optional<DesktopApps> apps_;  // indexed at the first reading that needs it
  bool down_ = false;                // the log has been told that there is no X server
};

// Told rather than asked: the thread is woken by the server when _NET_ACTIVE_WINDOW
// changes on the root, or the active window's title or class changes, so an idle desktop
// costs nothing. A server that refuses to tell this client of changes is read as before,
// a reading each time (X11Front).
class X11Events final : public ThreadFront {
 public:
  // Connects to the server of $DISPLAY from its thread; returns at once.
  X11Events(std::shared_ptr<Logger> log, Options options);
  explicit X11Events(std::shared_ptr<Logger> log) : X11Events(std::move(log), Options{}) {}
  ~X11Events() override;

  // As X11Front's reading, from memory.
  Result<std::optional<FrontWindow>> front(std::stop_token ctx) override;
  // As X11Front: an X server of $DISPLAY whose window manager keeps _NET_ACTIVE_WINDOW answers.
  bool trusted() override;
  // Counted while the server tells of changes; none while it is asked at each reading.
  std::optional<std::uint64_t> changes() const override;
  void waitChange(std::stop_token ctx, std::uint64_t seen, Clock::time_point until) override;

 private:
  Result<Next> session(std::stop_token stop) override;
  // From now on readings ask the server; a reader waiting for a change stops waiting.
  void askEachReading();
  // Follows the server's changes until the connection breaks or `stop`; false when the
  // server won't tell of changes.
  bool follow(XSession& x, std::stop_token stop);
  void readActive(XSession& x, std::stop_token stop);
  void readFacts(XSession& x, std::stop_token stop);

  X11Front poller_;  // readings while the server won't tell of changes
  std::atomic<bool> asking_{false};  // the server refused: readings go to poller_
  uint32_t active_ = 0;  // the thread's own
};

// Under X11 any X client may read any window's title: trusted while an EWMH window manager
// answers at $DISPLAY (accessibility.h has the title of a process's window). Any thread.
bool x11Trusted();

}  // namespace lumetra::native
