/* A bare WebKitGTK window for comparison with the shell: the same size, default web view
 * settings, loading the address given as its last argument. With --cpu it draws the way
 * the shell does, without the GPU and with frames passed in shared memory, so that what the
 * shell adds can be told apart from what that way of drawing costs. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

/* Prints the wall-clock time (Unix seconds) when the page has loaded. */
static void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  printf("loaded %.3f\n", (double)g_get_real_time() / 1e6);
  fflush(stdout);
}

int main(int argc, char** argv) {
  gboolean cpu = argc == 3 && g_strcmp0(argv[1], "--cpu") == 0;
  if (argc != 2 && !cpu) return 2;
  if (cpu) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new();
  if (cpu) {
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[argc - 1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
