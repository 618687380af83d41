/* A bare WebKitGTK window loading one page from a file: the yardstick of the program's start.
 * Usage: bench-bare-webview <file>. Prints "loaded" once the page has finished loading, then
 * stays until it is stopped. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  fputs("loaded\n", stdout);
  fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: bench-bare-webview <file>\n", stderr);
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 720);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gchar* uri = g_filename_to_uri(argv[1], NULL, NULL);
  if (uri == NULL) return 2;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
