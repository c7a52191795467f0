// The floors of the shell bench: a bare GTK 3 window with one WebKitGTK 4.1 view showing the
// built page from a local file, nothing else; with "tuned", the view has the web settings the
// window has. Prints "loaded" when the view reports its load finished, which WebKitGTK does
// before the page's module script has run, and then "marks" and the page's own start-up
// moments as JSON (ms since 1970), read the way Tarvel reads its page's, so the bench compares
// the page's load end with the page's load end.
//
//   bench_shell_bare_view INDEX_HTML TITLE [tuned]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "desktop/shell/page_marks.h"
#include "desktop/shell/web_settings.h"

namespace {

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void on_marks(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string json = "null";
  if (value != nullptr) {
    if (char* text = jsc_value_to_json(value, 0)) {
      json = text;
      g_free(text);
    }
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  print_line("marks " + json);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  print_line("loaded");
  const std::string_view script = tarvel::shell::kPageMarksScript;
  webkit_web_view_call_async_javascript_function(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                                 nullptr, nullptr, nullptr, &on_marks, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  bool tuned = argc == 4 && std::strcmp(argv[3], "tuned") == 0;
  if (argc != 3 && !tuned) {
    std::fputs("usage: bench_shell_bare_view INDEX_HTML TITLE [tuned]\n", stderr);
    return 2;
  }
  if (tuned) tarvel::shell::prepare_page_web_processes();
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[2]);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 820);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = nullptr;
  if (tuned) {
    WebKitWebContext* context = tarvel::shell::new_page_web_context(nullptr);
    view = webkit_web_view_new_with_context(context);
    g_object_unref(context);
  } else {
    view = webkit_web_view_new();
  }
  // The page's module script comes from a file URL beside it.
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  if (tuned) tarvel::shell::apply_page_view_settings(settings);
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
