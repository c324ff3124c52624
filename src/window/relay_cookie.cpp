// A cookie in the web view's own store: how the relay's key reaches every request that the
// window's pages make to the relay (documents, fetches, event streams, websockets), while
// no page's script and no other program can read it.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>

#include "window/gtk_shell.h"

namespace lumetra::gtkshell {

namespace {

// How long the web view's cookie store may take to take it.
constexpr auto kCookieWait = std::chrono::seconds(5);

using CookieWait = MainAnswer<Result<void>>;

// The host of an "http://host:port" address (the relay's is an IPv4 address).
std::optional<std::string> hostOf(std::string_view origin) {
  constexpr std::string_view kHttp = "http://";
  if (!origin.starts_with(kHttp)) return std::nullopt;
  origin.remove_prefix(kHttp.size());
  auto colon = origin.find(':');
  auto host = origin.substr(0, colon);
  if (host.empty() || host.find_first_of("/[]") != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

}  // namespace

Result<void> GtkShell::setCookie(const std::string& origin, const std::string& name, const std::string& value) {
  if (closed_) return fail("the window is closed");
  // The cookie store answers on the main thread, which must not wait for itself.
  if (std::this_thread::get_id() == mainThread_) return fail("the window's cookie was asked for on its own thread");
  auto host = hostOf(origin);
  if (!host) return fail("the window's relay has no address of its own");
  auto wait = std::make_shared<CookieWait>();
  onMain([this, host = *host, name, value, wait] {
    if (closed_) return wait->set(fail("the window is closed"));
    WebKitWebContext* web = webkit_web_view_get_context(view_);
    WebKitCookieManager* cookies =
        webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(web));
    // A session cookie for that host alone (no Domain attribute), every path, any port:
    // the relay checks it, and removes every cookie before it forwards a request.
    SoupCookie* cookie = soup_cookie_new(name.c_str(), value.c_str(), host.c_str(), "/", -1);
    soup_cookie_set_http_only(cookie, TRUE);
    soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_STRICT);
    webkit_cookie_manager_add_cookie(
        cookies, cookie, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer p) {
          std::unique_ptr<std::shared_ptr<CookieWait>> w(static_cast<std::shared_ptr<CookieWait>*>(p));
          GError* error = nullptr;
          if (webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error)) {
            (*w)->set({});
            return;
          }
          std::string text = error != nullptr ? error->message : "unknown error";
          g_clear_error(&error);
          (*w)->set(fail("the window's web view didn't take its cookie: " + text));
        },
        new std::shared_ptr<CookieWait>(wait));
    soup_cookie_free(cookie);
  });
  auto taken = wait->waitFor(kCookieWait);
  if (!taken) return fail("the window's web view didn't take its cookie in time");
  return *taken;
}

}  // namespace lumetra::gtkshell
