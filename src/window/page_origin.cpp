// The page's origin and the navigation policy: the page files built into the program,
// served under the shell's own scheme, and the rules that keep the shell's page the
// window's one top document.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>
#include <string_view>

#include "window/gtk_shell.h"

namespace lumetra::gtkshell {

bool ownPage(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view u(uri);
  return u.starts_with(kOrigin) && u.size() > std::string_view(kOrigin).size() && u[std::string_view(kOrigin).size()] == '/';
}


namespace {

// Any address of the shell's own scheme, whatever follows it.
bool ownScheme(const char* uri) {
  return uri != nullptr && g_ascii_strncasecmp(uri, kScheme, std::strlen(kScheme)) == 0 &&
         uri[std::strlen(kScheme)] == ':';
}

}  // namespace

void GtkShell::serveOrigin(WebKitWebContext* web) {
  webkit_web_context_register_uri_scheme(web, kScheme, &GtkShell::onSchemeRequest, this, nullptr);
  // Files reach the user's folders only through the page's save operation; the shell starts
  // no download of its own, so every download a page starts is cancelled.
  g_signal_connect(web, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     webkit_download_cancel(download);
                   }),
                   nullptr);
}

void GtkShell::guardNavigation() {
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::onLoadChanged), this);
}

void GtkShell::onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  const PageBundle& page = *static_cast<GtkShell*>(self)->opts_.page;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const PageFile* file = nullptr;
  if (ownPage(uri)) {
    for (std::size_t i = 0; i < page.fileCount && file == nullptr; ++i)
      if (path == page.files[i].path) file = &page.files[i];
  }
  if (file == nullptr) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  GRef<GInputStream> in(g_memory_input_stream_new_from_data(file->data, static_cast<gssize>(file->size), nullptr));
  GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(in.get(), static_cast<gint64>(file->size)));
  webkit_uri_scheme_response_set_content_type(response.get(), file->type);
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkShell::load() {
  shellLoading_ = true;
  webkit_web_view_load_uri(view_, kStartPage);
}

// The window shows only the shell's own page, and only where the shell loads it: another
// document never replaces it in the top frame, a page's script can't load it again there,
// and nothing opens a new window. The page's frame navigates freely, except to the shell's
// own scheme: the shell's page is the window's top page and nothing else (in a frame its
// scripts wouldn't run, but it would still show its header and buttons).
gboolean GtkShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                  gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(d);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
      if (!webkit_response_policy_decision_is_main_frame_main_resource(r)) {
        if (!ownScheme(uri)) return FALSE;
      } else if (ownPage(uri) && s->shellLoading_) {
        s->shellLoading_ = false;
        return FALSE;
      }
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// A top-frame document without a response of its own (about:blank, data:) is replaced by
// the shell's page again.
void GtkShell::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  if (!ownPage(webkit_web_view_get_uri(view))) static_cast<GtkShell*>(self)->load();
}

}  // namespace lumetra::gtkshell
