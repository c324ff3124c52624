// A client window for the desktop tests: GTK3, so it runs natively on Wayland and, with
// GDK_BACKEND=x11, under Xwayland.
//   test_window APP_ID TITLE
// The application id names the Wayland app id and the X11 class. Each line read from
// standard input becomes the window's new title; the end of the input closes the window.
#include <gtk/gtk.h>
#include <string.h>

static gboolean on_line(GIOChannel* in, GIOCondition cond, gpointer data) {
  GtkWindow* window = GTK_WINDOW(data);
  gchar* line = NULL;
  gsize len = 0;
  if ((cond & G_IO_IN) != 0 && g_io_channel_read_line(in, &line, &len, NULL, NULL) == G_IO_STATUS_NORMAL) {
    g_strchomp(line);
    gtk_window_set_title(window, line);
    g_free(line);
    return G_SOURCE_CONTINUE;
  }
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    g_printerr("usage: test_window APP_ID TITLE\n");
    return 2;
  }
  g_set_prgname(argv[1]);
  gdk_set_program_class(argv[1]);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[2]);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_line, window);
  gtk_main();
  g_io_channel_unref(in);
  return 0;
}
