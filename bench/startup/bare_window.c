// The benchmark's floor: a bare GTK window with one WebKitWebView showing the page build, and
// nothing else (no command channel, no tray, no state, no HTTP client).
//
//   bare_window DIST [pellix|default]
//
// The page is served from DIST under the app scheme at app://localhost/index.html, as the
// program serves its own (which decodes it from memory instead of reading files). The window
// is the program's: 380 x 690, frameless.
//
// "pellix" (the default) gives the view the settings the program gives its own, so the floor
// differs from the program only by what the program adds around the view:
// - the start-up environment (GDK_GL=disable, WEBKIT_DISABLE_COMPOSITING_MODE=1,
//   WEBKIT_DISABLE_DMABUF_RENDERER=1, WEBKIT_WEB_RENDER_DEVICE_FILE=/dev/null/no-render-device;
//   a value already in the environment wins) from before gtk_init until the page was requested;
// - hardware acceleration NEVER, the document-viewer cache model, and the memory-pressure
//   settings (limit 24 MB, thresholds 0.33 / 0.5, no kill, polled every 10 s) for the web and
//   network processes;
// - a website data manager rooted in XDG_DATA_HOME / XDG_CACHE_HOME.
// Keep these as platform/webview/app_gtk.cpp and environment_gtk.cpp have them.
// "default" leaves all of it at WebKit's defaults: what a stock view costs.
#define _GNU_SOURCE
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* dist_dir;

static const char* const start_environment[][2] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null/no-render-device"},
};
enum { kStartVariables = sizeof start_environment / sizeof start_environment[0] };
static gboolean added[kStartVariables];

static const char* mime_type(const char* path) {
  const char* dot = strrchr(path, '.');
  if (!dot) return "application/octet-stream";
  if (!strcmp(dot, ".html")) return "text/html";
  if (!strcmp(dot, ".js")) return "text/javascript";
  if (!strcmp(dot, ".css")) return "text/css";
  if (!strcmp(dot, ".png")) return "image/png";
  if (!strcmp(dot, ".svg")) return "image/svg+xml";
  if (!strcmp(dot, ".woff2")) return "font/woff2";
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  const char* path = webkit_uri_scheme_request_get_path(request);
  gchar* file = NULL;
  gchar* contents = NULL;
  gsize length = 0;
  // The bench's own page folder: ".." is refused rather than resolved.
  if (path && path[0] == '/' && !strstr(path, "..")) file = g_build_filename(dist_dir, path, NULL);
  if (!file || !g_file_get_contents(file, &contents, &length, NULL)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)length, mime_type(file));
  g_object_unref(stream);
  g_free(file);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s DIST [pellix|default]\n", argv[0]);
    return 2;
  }
  dist_dir = argv[1];
  const gboolean same_settings = argc < 3 || strcmp(argv[2], "default") != 0;

  if (same_settings)
    for (int i = 0; i < kStartVariables; ++i)
      if (!getenv(start_environment[i][0])) added[i] = g_setenv(start_environment[i][0], start_environment[i][1], TRUE);
  gtk_init(&argc, &argv);

  WebKitWebContext* context;
  if (same_settings) {
    gchar* data = g_build_filename(g_get_user_data_dir(), "bare-window", NULL);
    gchar* cache = g_build_filename(g_get_user_cache_dir(), "bare-window", NULL);
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, NULL);
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, 24);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 10.0);
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                              "memory-pressure-settings", pressure, NULL));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(manager);
    g_free(data);
    g_free(cache);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  } else {
    context = webkit_web_context_new();
  }
  webkit_web_context_register_uri_scheme(context, "app", serve, NULL, NULL);

  WebKitSettings* settings = webkit_settings_new();
  if (same_settings)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, NULL));
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 380, 690);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_widget_show_all(window);
  for (int i = 0; i < kStartVariables; ++i)
    if (added[i]) g_unsetenv(start_environment[i][0]);
  gtk_main();
  return 0;
}
