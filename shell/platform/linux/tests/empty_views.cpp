// empty_views: the floor of the program's figures at rest. Three WebKitGTK views of empty,
// transparent pages on a scheme of their own, set up as the program's shell sets up its windows
// (one web process for the three, tiles painted on the CPU, the document-viewer cache model,
// undecorated RGBA windows that stay on top): the first two shown at the places given, the third
// realised and hidden. What the program costs beyond this is what its pages and back end add.
//
//   empty_views WIDTHxHEIGHT+X+Y WIDTHxHEIGHT+X+Y WIDTHxHEIGHT
//
// Writes "[empty-views] loaded" to stderr once the three pages have loaded, and ends with code 0
// on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* k_scheme = "empty";
constexpr std::string_view k_page =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
    "<body style=\"margin:0;background:transparent\"></body></html>";

struct place {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
};

bool parse_place(const char* text, place& out) {
  return std::sscanf(text, "%dx%d+%d+%d", &out.width, &out.height, &out.x, &out.y) >= 2 &&
         out.width > 0 && out.height > 0;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(
      k_page.data(), static_cast<gssize>(k_page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(k_page.size()),
                                   "text/html");
  g_object_unref(stream);
}

int g_loading = 0;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED && --g_loading == 0) {
    std::fprintf(stderr, "[empty-views] loaded\n");
    std::fflush(stderr);
  }
}

gboolean on_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<place> places(3);
  if (argc != 4 || !parse_place(argv[1], places[0]) || !parse_place(argv[2], places[1]) ||
      !parse_place(argv[3], places[2])) {
    std::fprintf(stderr, "usage: empty_views WxH+X+Y WxH+X+Y WxH\n");
    return 2;
  }
  // As the program's shell does, before GTK and WebKit start.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  gdk_set_allowed_backends("x11");
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    std::fprintf(stderr, "[empty-views] no display\n");
    return 1;
  }
  const std::string data_dir = std::string(g_get_user_data_dir()) + "/quillora-empty-views";
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/quillora-empty-views";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, k_scheme, &serve, nullptr, nullptr);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_settings_new();

  WebKitWebView* first = nullptr;
  g_loading = static_cast<int>(places.size());
  for (std::size_t i = 0; i < places.size(); ++i) {
    const auto& at = places[i];
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, "empty view");
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_default_size(window, at.width, at.height);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window))))
      gtk_widget_set_visual(GTK_WIDGET(window), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
    auto* view =
        WEBKIT_WEB_VIEW(first == nullptr ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                        context, "settings", settings, nullptr)
                                         : g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first,
                                                        "settings", settings, nullptr));
    first = first == nullptr ? view : first;
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_realize(GTK_WIDGET(window));
    if (i + 1 < places.size()) {
      gtk_window_move(window, at.x, at.y);
      gtk_widget_show(GTK_WIDGET(window));
    }
    webkit_web_view_load_uri(view, "empty://views/page.html");
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, &on_signal, loop);
  g_unix_signal_add(SIGINT, &on_signal, loop);
  g_main_loop_run(loop);
  // Ends at once, as the program does once its loop has ended.
  std::fflush(nullptr);
  std::_Exit(0);
}
