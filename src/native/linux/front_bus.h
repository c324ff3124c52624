#pragma once
// A source told of changes over the session bus (GNOME Shell's extension, KWin's script):
// a GLib loop on a thread of its own (bus_loop.h), a connection of its own that follows the
// bus going and coming back (bus_link.h), and a watch on the desktop's bus name. The base
// shows and says what every such desktop has in common: no session bus, the bus closing,
// the desktop not running or going away, and the desktop's own part answering. A desktop
// gives what it sets up on the bus and what it makes of the desktop's answers.
#include <gio/gio.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/log.h"
#include "native/linux/bus_link.h"
#include "native/linux/bus_loop.h"
#include "native/linux/front_told.h"

namespace lumetra::native {

class BusFront : public ToldFront {
 public:
  ~BusFront() override;
  BusFront(const BusFront&) = delete;
  BusFront& operator=(const BusFront&) = delete;

 protected:
  // `name`: the desktop's as the log says it ("GNOME Shell", "KWin"); `busName`: the
  // well-known name its connection holds; `answers`: the line said when its part answers.
  BusFront(std::shared_ptr<Logger> log, std::string name, std::string busName, std::string answers);

  // The desktop's constructor calls start() last and its destructor calls stop() first:
  // the loop's thread calls the hooks below, which are the desktop's own.
  void start();
  void stop();

  // Everything below runs on the loop's thread.
  // A connection is there: the desktop sets up what it needs on it.
  virtual void onBus() = 0;
  // The connection is about to be closed: before the watch on the desktop ends.
  virtual void offBus() {}
  // The desktop's connection is there, named by desktop().
  virtual void appeared() = 0;
  // The desktop's connection has gone: before the loss is shown and said.
  virtual void vanished() {}
  // The bus closed the connection: after the loss is shown and said.
  virtual void busClosed() {}

  GDBusConnection* bus() const { return link_.get(); }
  BusLoop& loop() { return loop_; }
  // The unique name of the desktop's connection while it runs; empty otherwise.
  const std::string& desktop() const { return desktop_; }
  // Watches the desktop's bus name from now on (once), or no longer.
  void watchDesktop();
  void unwatchDesktop();
  // Says once that the desktop's part answers.
  void sayAnswering() { say(saidAnswering, LogLevel::info, answers_); }

 private:
  void onNoBus(std::string_view err);
  void onBusClosed();
  void onVanished();

  std::string busName_, answers_;
  std::string desktop_;
  guint watch_ = 0;
  BusLoop loop_;
  BusLink link_;  // uses the loop, made before it
};

}  // namespace lumetra::native
