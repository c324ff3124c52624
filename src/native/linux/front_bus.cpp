#include "native/linux/front_bus.h"

#include <utility>

namespace lumetra::native {

BusFront::BusFront(std::shared_ptr<Logger> log, std::string name, std::string busName, std::string answers)
    : ToldFront(std::move(log), std::move(name), {}, "observer: the desktop hasn't answered yet"),
      busName_(std::move(busName)),
      answers_(std::move(answers)),
      link_(loop_, {.up = [this] { onBus(); },
                    .down =
                        [this] {
                          offBus();
                          unwatchDesktop();
                        },
                    .unreachable = [this](std::string_view err) { onNoBus(err); },
                    .closed = [this] { onBusClosed(); }}) {}

BusFront::~BusFront() { stop(); }

void BusFront::start() {
  loop_.start([this] { link_.connect(); }, [this] { link_.disconnect(); });
}

void BusFront::stop() { loop_.stop(); }

void BusFront::watchDesktop() {
  if (watch_ != 0) return;
  watch_ = g_bus_watch_name_on_connection(
      link_.get(), busName_.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
        auto* front = static_cast<BusFront*>(self);
        front->desktop_ = owner;
        front->appeared();
      },
      +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<BusFront*>(self)->onVanished(); }, this,
      nullptr);
}

void BusFront::unwatchDesktop() {
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  watch_ = 0;
  desktop_.clear();
}

void BusFront::onNoBus(std::string_view err) {
  lose("observer: " + std::string(err));
  say(saidNoBus, LogLevel::warn, "observer: can't reach the session bus to see " + name() + "'s front window", err);
}

void BusFront::onBusClosed() {
  lose("observer: the session bus closed");
  say(saidNoBus, LogLevel::warn, "observer: the session bus closed; connecting again");
  desktop_.clear();
  busClosed();
}

void BusFront::onVanished() {
  vanished();
  const bool had = !desktop_.empty();
  desktop_.clear();
  lose("observer: " + name() + " isn't running");
  if (had || said() == saidNothing) {
    say(saidNoDesktop, LogLevel::warn, "observer: " + name() + " went away or isn't running; waiting for it");
  }
}

}  // namespace lumetra::native
