// The front window under GNOME Shell on Wayland, where no client may see another's
// windows: the project's own Shell extension (gnome-extension/) exports the focused window
// on the Shell's connection to the session bus and signals each change. This source asks
// it once when the Shell appears and then follows its signals on a thread of its own, so
// a reading is a memory read. It follows the Shell going away and coming back, the
// extension being turned off and on, and the session bus closing. The extension speaks to
// the process that owns com.lumetra.Shell alone (the shell's application claims that name
// at start): it answers this connection's Get and sends it each change, and no one else's.
#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "native/linux/front_bus.h"
#include "native/linux/front_sources.h"
#include "native/linux/gnome_extension.h"
#include "native/linux/gnome_extension_state.h"

namespace lumetra::native {

namespace {

constexpr const char* kShellName = "org.gnome.Shell";
constexpr const char* kPath = "/com/lumetra/FrontWindow";
constexpr const char* kInterface = "com.lumetra.FrontWindow";
constexpr const char* kExtensionsPath = "/org/gnome/Shell";
constexpr const char* kExtensionsInterface = "org.gnome.Shell.Extensions";
constexpr int kCallTimeoutMs = 2000;

using DictPtr = GlibPtr<GVariantDict, g_variant_dict_unref>;

std::string text(GVariantDict* d, const char* key) {
  const gchar* s = nullptr;
  return g_variant_dict_lookup(d, key, "&s", &s) && s != nullptr ? s : "";
}

// The extension's description of the focused window; nullopt when none has the focus.
std::optional<DesktopWindowFacts> parseFacts(GVariant* dict) {
  if (g_variant_n_children(dict) == 0) return std::nullopt;
  const DictPtr d(g_variant_dict_new(dict));
  DesktopWindowFacts f;
  f.appId = text(d.get(), "appId");
  f.appName = text(d.get(), "appName");
  f.className = text(d.get(), "wmClass");
  // Not every Shell gives the X11 class's instance (51 gives none): the class stands in.
  f.instance = text(d.get(), "wmInstance");
  if (f.instance.empty()) f.instance = f.className;
  f.title = text(d.get(), "title");
  gint64 pid = 0;
  if (g_variant_dict_lookup(d.get(), "pid", "x", &pid) && pid > 0) f.pid = pid;
  return f;
}

class GnomeSource final : public BusFront {
 public:
  explicit GnomeSource(std::shared_ptr<Logger> log)
      : BusFront(std::move(log), "GNOME Shell", kShellName, "observer: GNOME Shell's Lumetra extension answers") {
    start();
  }
  ~GnomeSource() override { stop(); }

  std::string advice() const override {
    std::lock_guard lock(adviceMu_);
    return advice_;
  }

 private:
  enum : int { noExtension = firstOwnSaid, extensionOff, outOfDate, extensionFailed, notCovered, answersAnother };

  // Everything below runs on the loop's thread.
  void onBus() override {
    cancel_.reset(g_cancellable_new());
    watchDesktop();
  }

  void offBus() override {
    if (cancel_) g_cancellable_cancel(cancel_.get());
    unsubscribe();
  }

  void unsubscribe() {
    for (guint* id : {&changed_, &stateChanged_}) {
      if (*id != 0) g_dbus_connection_signal_unsubscribe(bus(), *id);
      *id = 0;
    }
  }

  void appeared() override {
    unsubscribe();
    major_ = 0;
    askVersion();
    // Signals only from the Shell's own connection: the unique name, not the well-known one
    // that any process could claim once the Shell is gone.
    changed_ = g_dbus_connection_signal_subscribe(
        bus(), desktop().c_str(), kInterface, "Changed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            gpointer self) { static_cast<GnomeSource*>(self)->onChanged(params); },
        this, nullptr);
    stateChanged_ = g_dbus_connection_signal_subscribe(
        bus(), desktop().c_str(), kExtensionsInterface, "ExtensionStateChanged", kExtensionsPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            gpointer self) {
          const gchar* uuid = nullptr;
          if (g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv})"))) g_variant_get_child(params, 0, "&s", &uuid);
          if (uuid != nullptr && std::string_view(uuid) == kGnomeExtensionUuid) static_cast<GnomeSource*>(self)->ask();
        },
        this, nullptr);
    ask();
  }

  void vanished() override {
    unsubscribe();
    setAdvice({});
  }

  // Asks the extension for the focused window; a change signalled meanwhile wins over the
  // answer.
  void ask() {
    struct Call {
      GnomeSource* self;
      unsigned generation;
    };
    g_dbus_connection_call(
        bus(), desktop().c_str(), kPath, kInterface, "Get", nullptr, G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancel_.get(),
        +[](GObject* bus, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          ErrorSlot err;
          VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, err.out()));
          if (!g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            const bool refused = g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED);
            call->self->onAnswer(std::move(reply), err.message(), refused, call->generation);
          }
        },
        new Call{this, generation_});
  }

  void onAnswer(VariantPtr reply, std::string_view err, bool refused, unsigned generation) {
    if (!reply && refused) {
      // The extension is on but speaks to the owner of com.lumetra.Shell alone, which this
      // process isn't (its application couldn't claim the name).
      lose("observer: GNOME Shell's Lumetra extension answers another program");
      say(answersAnother, LogLevel::warn,
          "observer: GNOME Shell's Lumetra extension answers only the program that holds the bus name "
          "com.lumetra.Shell, and this one doesn't; the front window can't be seen",
          err);
      return;
    }
    if (!reply) {
      lose("observer: GNOME Shell's Lumetra extension is off");
      explain(std::string(err));
      return;
    }
    setAdvice({});
    if (generation != generation_) return;
    VariantPtr dict(g_variant_get_child_value(reply.get(), 0));
    remember(dict.get());
  }

  // The running Shell's major version, for the words on why the extension doesn't answer.
  void askVersion() {
    g_dbus_connection_call(
        bus(), desktop().c_str(), kExtensionsPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kExtensionsInterface, "ShellVersion"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancel_.get(),
        +[](GObject* bus, GAsyncResult* res, gpointer self) {
          VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, nullptr));
          if (!reply) return;
          GVariant* raw = nullptr;
          g_variant_get(reply.get(), "(v)", &raw);
          VariantPtr v(raw);
          if (v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING))
            static_cast<GnomeSource*>(self)->major_ = std::atoi(g_variant_get_string(v.get(), nullptr));
        },
        this);
  }

  // The extension doesn't answer: the Shell's own state of it says why (out of date, failed
  // to load, turned off), and a Shell older than any form of it isn't covered at all.
  void explain(std::string err) {
    struct Call {
      GnomeSource* self;
      std::string err;
    };
    const std::string uuid(kGnomeExtensionUuid);
    g_dbus_connection_call(
        bus(), desktop().c_str(), kExtensionsPath, kExtensionsInterface, "GetExtensionInfo",
        g_variant_new("(s)", uuid.c_str()), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kCallTimeoutMs, cancel_.get(),
        +[](GObject* bus, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          ErrorSlot e;
          VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, e.out()));
          if (g_error_matches(e.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
          call->self->onInfo(readGnomeExtensionInfo(reply.get()), call->err);
        },
        new Call{this, std::move(err)});
  }

  void onInfo(const GnomeExtensionInfo& info, std::string_view err) {
    if (answering()) return;  // it answered meanwhile
    setAdvice(gnomeExtensionAdvice(info, major_));
    using State = GnomeExtensionInfo::State;
    if (!gnomeShellNotCovered(major_).empty()) {
      say(notCovered, LogLevel::warn,
          "observer: GNOME Shell " + std::to_string(major_) + " isn't covered by the Lumetra extension (GNOME Shell " +
              std::to_string(kOldestGnomeShell) + " and later); the front window can't be seen");
    } else if (info.state == State::outOfDate) {
      say(outOfDate, LogLevel::warn,
          "observer: GNOME Shell keeps the Lumetra extension off as out of date for this version; the front window "
          "can't be seen");
    } else if (info.state == State::error) {
      say(extensionFailed, LogLevel::warn,
          "observer: GNOME Shell couldn't load the Lumetra extension; the front window can't be seen",
          info.error.empty() ? err : std::string_view(info.error));
    } else if (info.state == State::off) {
      say(extensionOff, LogLevel::warn,
          "observer: GNOME Shell runs without the Lumetra extension: it is turned off in GNOME's Extensions app; the "
          "front window can't be seen until it is on");
    } else {
      say(noExtension, LogLevel::warn,
          "observer: GNOME Shell runs without the Lumetra extension; the front window can't be seen until it is on",
          err);
    }
  }

  void setAdvice(std::string advice) {
    std::lock_guard lock(adviceMu_);
    advice_ = std::move(advice);
  }

  void onChanged(GVariant* params) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(a{sv})"))) return;
    ++generation_;
    VariantPtr dict(g_variant_get_child_value(params, 0));
    remember(dict.get());
  }

  void remember(GVariant* dict) {
    if (auto facts = parseFacts(dict)) {
      show(*facts);
    } else {
      showNone();
    }
    setAdvice({});
    sayAnswering();
  }

  // The loop thread's own.
  GObjectPtr<GCancellable> cancel_;
  guint changed_ = 0, stateChanged_ = 0;
  unsigned generation_ = 0;
  int major_ = 0;
  mutable std::mutex adviceMu_;
  std::string advice_;
};

}  // namespace

std::unique_ptr<FrontSource> gnomeSource(std::shared_ptr<Logger> log) {
  return std::make_unique<GnomeSource>(std::move(log));
}

}  // namespace lumetra::native
