// The desktop's default handler for a link, through GIO: what GTK applications use, which
// knows the desktop's choice (mimeapps.list), D-Bus activation and the sandbox's portal.
#include <gio/gio.h>

#include <string>
#include <string_view>

#include "core/process.h"
#include "native/links.h"
#include "native/linux/glib_ptr.h"

namespace lumetra::native {

namespace {

// A launch context whose environment is the one this program was started with: what it
// set for itself since (the web view's settings) stays its own, as for every program it
// starts.
GObjectPtr<GAppLaunchContext> startEnvironmentContext() {
  GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
  char** now = g_get_environ();
  for (char** e = now; e != nullptr && *e != nullptr; ++e) {
    const std::string_view var(*e);
    g_app_launch_context_unsetenv(context.get(), std::string(var.substr(0, var.find('='))).c_str());
  }
  g_strfreev(now);
  for (char* const* e = childEnvironment(); *e != nullptr; ++e) {
    const std::string_view var(*e);
    const auto eq = var.find('=');
    if (eq == std::string_view::npos) continue;
    g_app_launch_context_setenv(context.get(), std::string(var.substr(0, eq)).c_str(),
                                std::string(var.substr(eq + 1)).c_str());
  }
  return context;
}

}  // namespace

Result<> launchDefaultHandler(const std::string& link) {
  GCharPtr scheme(g_uri_parse_scheme(link.c_str()));
  if (!scheme) return fail("not a link", ErrorKind::notFound);
  // Outside a sandbox the desktop names a handler or there is none; inside one, GIO asks
  // the portal, which always answers.
  if (!g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS)) {
    GObjectPtr<GAppInfo> handler(g_app_info_get_default_for_uri_scheme(scheme.get()));
    if (!handler) return fail(std::string("no program here opens ") + scheme.get() + ": links", ErrorKind::notFound);
  }
  const auto context = startEnvironmentContext();
  ErrorSlot err;
  if (!g_app_info_launch_default_for_uri(link.c_str(), context.get(), err.out())) {
    if (g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED) ||
        g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) {
      return fail(err.message(), ErrorKind::notFound);
    }
    return fail(err.message());
  }
  return {};
}

}  // namespace lumetra::native
