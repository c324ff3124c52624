// The window shell's entry points: claiming the one shell of the user's session, and
// running the window until the user quits.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/app.h"
#include "shell/app_id.h"
#include "shell/instance_lock.h"
#include "window/gtk_shell.h"
#include "window/window.h"

namespace lumetra {

namespace {

// The application registered by claimInstance (in this shell, or as the messenger to the
// one that runs), and the lock taken where there is no session bus. Both live as long as
// the process.
GtkApplication* theApplication = nullptr;
InstanceLock theLock;
// The window shell, once built: the application's tasks may call the closed window until
// the process ends (the page calls it started hold it too).
std::shared_ptr<gtkshell::GtkShell> theShell;

// Gives up the claim on the user's one shell as soon as the user quits, before the tasks
// are ended: a launch right after then opens a new shell instead of handing over to this
// one, which is going.
void releaseInstance() {
  if (theApplication != nullptr) {
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(theApplication))) {
      GVariant* released = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", kApplicationId), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (released != nullptr) g_variant_unref(released);
    }
  }
  theLock = InstanceLock{};
}

// Why GTK opened no display, where the environment tells more than that.
std::string noDisplay() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (wayland != nullptr && *wayland != '\0' && (runtime == nullptr || *runtime == '\0'))
    return "couldn't open a display: XDG_RUNTIME_DIR isn't set, and GTK and the page's web process need it to reach "
           "the Wayland compositor, even with WAYLAND_DISPLAY as a full path; set it to the session's runtime folder";
  return "couldn't open a display";
}

// The page's web process reaches the compositor by WAYLAND_DISPLAY's name inside
// XDG_RUNTIME_DIR, never by a full path, while GTK takes either. A full path to a socket
// in the runtime folder becomes its name, for both (before any thread starts); one
// elsewhere is what the page can't reach, said at the start rather than met by a web
// process that never shows the page.
Result<> waylandByName() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (wayland == nullptr || wayland[0] != '/' || runtime == nullptr || *runtime == '\0') return {};
  const std::filesystem::path socket = std::filesystem::path(wayland).lexically_normal();
  std::error_code ec;
  if (std::filesystem::equivalent(socket.parent_path(), runtime, ec) && socket.has_filename()) {
    ::setenv("WAYLAND_DISPLAY", socket.filename().c_str(), 1);
    return {};
  }
  return fail("couldn't open a display for the page: WAYLAND_DISPLAY names a socket outside XDG_RUNTIME_DIR, "
              "and the page's web process looks for it only inside that folder; set XDG_RUNTIME_DIR to the "
              "folder that holds the socket");
}

}  // namespace

Result<Instance> claimInstance(const std::filesystem::path& lockDir) {
  g_set_prgname("lumetra");
  if (auto byName = waylandByName(); !byName) return std::unexpected(byName.error());
  if (!gtk_init_check(nullptr, nullptr)) return fail(noDisplay());
  GtkApplication* application = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  const bool registered = g_application_register(G_APPLICATION(application), nullptr, &error);
  g_clear_error(&error);
  if (registered && g_application_get_is_remote(G_APPLICATION(application))) {
    // The running shell's "activate" brings its window to the front. The call goes out
    // without waiting for an answer; flushing the connection makes sure it has left.
    g_application_activate(G_APPLICATION(application));
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application)))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    theApplication = application;  // kept until the process ends, which it does now
    return Instance::handedOver;
  }
  if (registered) {
    theApplication = application;
    if (g_application_get_dbus_connection(G_APPLICATION(application)) != nullptr) return Instance::first;
  } else {
    g_object_unref(application);
  }
  // No session bus (GApplication then runs alone) or no registration: the lock file.
  // A lock that can't be taken at all doesn't stop the shell from starting.
  if (lockDir.empty()) return Instance::first;
  auto lock = InstanceLock::take(lockDir / "instance.lock");
  if (!lock) return Instance::first;
  if (!lock->held()) return Instance::running;
  theLock = std::move(*lock);
  return Instance::first;
}

Result<> runWindow(App& app, const WindowOptions& options, std::stop_token ctx) {
  if (options.page == nullptr) return fail("no page to show");
  // The page is drawn without the GPU (see the view's settings), so frames travel to the
  // window in shared memory; the DMA-BUF path would only add its graphics stack's memory.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // The view's own monitor of the whole system's memory reads /proc and the cgroup files
  // every second or so, the largest share of an idle window's CPU. One light page has
  // little to give back under pressure, and its web process still trims itself past its
  // own memory limit. A value already in the environment is kept.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  if (g_get_prgname() == nullptr) g_set_prgname("lumetra");
  g_set_application_name(options.title.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail(noDisplay());
  // The installed icon, found in the desktop's icon theme (none when not installed).
  gtk_window_set_default_icon_name(kApplicationId);

  // The shell outlives this call (theShell).
  auto shell = std::make_shared<gtkshell::GtkShell>(app, options, ctx);
  theShell = shell;
  shell->build();
  // Another launch of the program asks for the window through the application's "activate".
  gulong onActivate = 0;
  if (theApplication != nullptr) {
    shell->joinApplication(theApplication);
    onActivate = g_signal_connect(theApplication, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                                    static_cast<gtkshell::GtkShell*>(self)->present();
                                  }),
                                  shell.get());
  }
  app.attachWindow(shell.get());

  // SIGINT and SIGTERM end the program as quitting does.
  auto quit = +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
  };
  const guint onInt = g_unix_signal_add(SIGINT, quit, nullptr);
  const guint onTerm = g_unix_signal_add(SIGTERM, quit, nullptr);

  shell->load();
  app.go(ctx, [&app](std::stop_token st) { app.startup(st); });
  gtk_main();
  releaseInstance();
  if (options.testLog) app.log().info("instance released");

  g_source_remove(onInt);
  g_source_remove(onTerm);
  if (onActivate != 0) g_signal_handler_disconnect(theApplication, onActivate);
  shell->close();
  return {};
}

}  // namespace lumetra
