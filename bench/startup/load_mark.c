// Preloaded into the program under test (LD_PRELOAD) so that the benchmark learns when its page
// has loaded without any change to the program or to the embedded page.
//
// It wraps webkit_web_view_load_uri: the real call goes through unchanged, and the view gets one
// extra "load-changed" handler. On the first WEBKIT_LOAD_FINISHED it asks the page for its own
// Navigation Timing marks (performance.timing, epoch milliseconds, read once the load event is
// over) and writes one JSON line to the file descriptor named by STARTUP_MARK_FD:
//   {"preload": <ms>, "load_uri": <ms>, "ui_finished": <ms>,
//    "nav_start": <ms>, "dcl_end": <ms>, "load_end": <ms>, "url": "..."}
// preload, load_uri and ui_finished are the UI process's wall clock when this library's
// constructor ran (before main), when the program asked for the page, and when WebKit told it
// the load finished.
// Nothing else in the program is touched. LD_PRELOAD is removed from the environment at load time
// so that the web and network processes WebKit starts do not carry this library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static int mark_fd = -1;
static gboolean reported = FALSE;
static double preload_ms = 0, load_uri_ms = 0, ui_finished_ms = 0;

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

__attribute__((constructor)) static void load_mark_init(void) {
  preload_ms = now_ms();  // the libraries are mapped and relocated; main has not run yet
  const char* fd = getenv("STARTUP_MARK_FD");
  if (fd && *fd) {
    mark_fd = atoi(fd);
    fcntl(mark_fd, F_SETFD, FD_CLOEXEC);
    unsetenv("STARTUP_MARK_FD");
  }
  unsetenv("LD_PRELOAD");
}

static void write_mark(const char* page_json) {
  if (mark_fd < 0) return;
  char line[1024];
  // page_json is {"nav_start":..,"load_end":..,"url":..}; splice the UI-process times in front.
  int n = snprintf(line, sizeof line, "{\"preload\": %.3f, \"load_uri\": %.3f, \"ui_finished\": %.3f, %s\n", preload_ms,
                   load_uri_ms, ui_finished_ms,
                   page_json && page_json[0] == '{' ? page_json + 1 : "\"error\": \"no page answer\"}");
  if (n > 0) {
    ssize_t ignored = write(mark_fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    (void)ignored;
  }
  close(mark_fd);
  mark_fd = -1;
}

static void on_timing(GObject* view, GAsyncResult* result, gpointer unused) {
  (void)unused;
  GError* error = NULL;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    char text[400], msg[512];
    snprintf(text, sizeof text, "%s", error ? error->message : "unknown");
    for (char* p = text; *p; ++p)
      if (*p == '"' || *p == '\\' || (unsigned char)*p < 0x20) *p = '\'';
    snprintf(msg, sizeof msg, "{\"error\": \"%s\"}", text);
    write_mark(msg);
    if (error) g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(value);
  write_mark(text);
  g_free(text);
  g_object_unref(value);
}

// WebKit's "finished" notice for this page comes before the page's load event (it follows the
// main resource, not the subresources), so the script waits for the load event when it has not
// happened yet. loadEventEnd is set once the load handlers have returned, hence the timeout.
static const char kTimingScript[] =
    "return await new Promise((done) => {"
    "  const look = () => {"
    "    const t = performance.timing;"
    "    if (!t.loadEventEnd) return void setTimeout(look, 1);"
    "    done(JSON.stringify({nav_start: t.navigationStart, dcl_end: t.domContentLoadedEventEnd,"
    "                         load_end: t.loadEventEnd, url: location.href}));"
    "  };"
    "  if (document.readyState === 'complete') look();"
    "  else addEventListener('load', () => setTimeout(look, 0), {once: true});"
    "});";

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer unused) {
  (void)unused;
  if (event != WEBKIT_LOAD_FINISHED || reported) return;
  reported = TRUE;
  ui_finished_ms = now_ms();
  webkit_web_view_call_async_javascript_function(view, kTimingScript, -1, NULL, NULL, NULL, NULL, on_timing, NULL);
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  static void (*real)(WebKitWebView*, const gchar*) = NULL;
  if (!real) real = (void (*)(WebKitWebView*, const gchar*))dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
  if (!reported && load_uri_ms == 0) {
    load_uri_ms = now_ms();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  }
  real(view, uri);
}
