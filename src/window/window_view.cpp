// Building the window and its web view, and the window calls: show, title, size, centring,
// presenting, and the frame cache: the frame it applies, watches and records.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

#include "shell/app.h"
#include "window/gtk_shell.h"

namespace lumetra::gtkshell {

namespace {

// A stored frame is applied only where this much of it lies on a monitor's work area.
constexpr int kVisibleWidth = 120, kVisibleHeight = 80;

// Whether windows on this display know their place: a Wayland client neither reads nor
// sets its position.
bool placeUnknown([[maybe_unused]] GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
  return GDK_IS_WAYLAND_DISPLAY(display);
#else
  return false;
#endif
}

}  // namespace

void onMain(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void GtkShell::build() {
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_sandbox_enabled(web, TRUE);
  serveOrigin(web);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, opts_.testLog);
  webkit_settings_set_user_agent_with_application_details(settings, "Lumetra", opts_.version.c_str());

  WebKitUserContentManager* content = bridgeContent();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                       "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  guardNavigation();

  // The window: hidden until show.
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, opts_.title.c_str());
  gtk_window_set_default_size(window_, opts_.width, opts_.height);
  wantW_ = opts_.width, wantH_ = opts_.height;
  GdkGeometry hints{};
  hints.min_width = opts_.minWidth;
  hints.min_height = opts_.minHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accel);
  GtkWidget* bar = gtk_menu_bar_new();
  buildMenu(bar, accel);
  g_object_unref(accel);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  gtk_widget_show_all(box);

  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkShell*>(self)->closed_ = true;
                     gtk_main_quit();
                   }),
                   this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) {
                     static_cast<GtkShell*>(self)->fullscreen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     if (s->opts_.testLog) s->app_.log().info("window shown");
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     s->wantW_ = e->width;
                     s->wantH_ = e->height;
                     if (s->watching_) s->recordFrame();
                     return FALSE;
                   }),
                   this);
}

void GtkShell::close() {
  closed_ = true;
  releaseDialogs();
}

void GtkShell::present() {
  if (closed_ || !gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  gtk_window_present(window_);
  if (opts_.testLog) app_.log().info("window presented");
}

// ---- Window calls ----

void GtkShell::show() {
  onMain([this] {
    if (closed_) return;
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  });
}

void GtkShell::setTitle(const std::string& title) {
  onMain([this, title] {
    if (!closed_) gtk_window_set_title(window_, title.c_str());
  });
}

void GtkShell::setSize(int width, int height) {
  onMain([this, width, height] {
    if (closed_) return;
    wantW_ = std::max(width, opts_.minWidth), wantH_ = std::max(height, opts_.minHeight);
    gtk_window_resize(window_, wantW_, wantH_);
  });
}

void GtkShell::center() {
  onMain([this] {
    if (closed_) return;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* monitor = gdkWindow != nullptr ? gdk_display_get_monitor_at_window(display, gdkWindow) : nullptr;
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    gtk_window_move(window_, area.x + std::max(0, (area.width - wantW_) / 2),
                    area.y + std::max(0, (area.height - wantH_) / 2));
  });
}

// ---- The frame cache's calls ----

RecordedFrame GtkShell::frame() const {
  std::lock_guard lock(frameMu_);
  return frame_;
}

RecordedFrame GtkShell::waitFrame(std::stop_token ctx, std::int32_t seen) const {
  std::unique_lock lock(frameMu_);
  frameRecorded_.wait(lock, ctx, [&] { return frame_.counter != seen; });
  return frame_;
}

void GtkShell::setFrame(const Frame& frame) {
  onMain([this, x = frame.x, y = frame.y, w = frame.w, h = frame.h] {
    if (closed_) return;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    // Without a place of its own (Wayland) the window takes the size alone, by the same
    // rule as if it stood at the top left of a monitor's work area.
    const bool sizeOnly = placeUnknown(display);
    GdkRectangle want{static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h)};
    bool visible = false;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n && !visible; ++i) {
      GdkRectangle area, common;
      gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
      if (sizeOnly) want.x = area.x, want.y = area.y;
      visible = gdk_rectangle_intersect(&area, &want, &common) && common.width >= kVisibleWidth &&
                common.height >= kVisibleHeight;
    }
    if (!visible) return;
    wantW_ = want.width, wantH_ = want.height;
    if (!sizeOnly) gtk_window_move(window_, want.x, want.y);
    gtk_window_resize(window_, want.width, want.height);
  });
}

void GtkShell::watchFrame() {
  if (watching_) return;  // nothing to queue once the window is watched
  onMain([this] {
    if (closed_ || watching_) return;
    watching_ = true;
    recordFrame();
  });
}

// The frame as the window is placed: the top-left corner of its frame on the desktop and
// the size of its content, which is what the window is created and resized with.
void GtkShell::recordFrame() {
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &w, &h);
  const bool placeKept = placeUnknown(gtk_widget_get_display(GTK_WIDGET(window_)));
  {
    std::lock_guard lock(frameMu_);
    // Where the window's place is the compositor's secret, the size alone.
    frame_.frame = placeKept ? Frame{std::nan(""), std::nan(""), double(w), double(h)}
                             : Frame{double(x), double(y), double(w), double(h)};
    ++frame_.counter;
  }
  frameRecorded_.notify_all();
}

}  // namespace lumetra::gtkshell
