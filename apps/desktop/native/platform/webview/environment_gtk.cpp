#include "platform/webview/environment_gtk.h"

#include <gio/gio.h>

#include <cstdlib>

namespace pellix::webview::gtk {
namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

fs::path home_dir() { return env_or("HOME", g_get_home_dir()); }

}  // namespace

ScopedEnvironment::~ScopedEnvironment() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) g_setenv(it->first.c_str(), it->second->c_str(), TRUE);
    else g_unsetenv(it->first.c_str());
  }
}

void ScopedEnvironment::set(const char* name, const char* value) {
  const char* old = std::getenv(name);
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  g_setenv(name, value, TRUE);
}

// The views never composite (hardware acceleration policy NEVER), so nothing in this process
// draws with GL. Yet two probes would load the GL stack before the first load can start (Mesa
// and, with software rendering, LLVM: about 150 ms on a machine without a GPU): GTK choosing
// GL-capable visuals when it opens the display (GTK keeps its choice on the X root window, so
// only the first GTK program of an X session pays it), and WebKit checking, when its first
// settings object is made, whether it could composite with GL. Neither library has an API to
// skip its probe; these variables are their own switches, read once. They are set whatever the
// user's environment holds, so that it does not decide how the window is drawn, and only while
// GTK and WebKit read them: the caller puts the environment back right after, so the web and
// network processes and every program started from here (the browser that xdg-open starts
// among them) see the user's own. Both changes happen before any thread of ours or WebKit's
// runs; the only others then are GLib's workers, which read the environment when they start.
// The picture is the same: the web process paints the page into shared memory either way.
// WebKit still opens an EGL display later, for the device it hands the web process; that runs
// while the web process is starting. Should a later WebKit read its variable later, the probe
// simply comes back.
void skip_gl_probes(ScopedEnvironment& environment) {
  environment.set("GDK_GL", "disable");
  environment.set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
}

// WebKit asks the session bus for the accessibility bus address, synchronously, while it starts
// the web process for the first load; when the bus is not running yet, that call waits for the
// bus to be started. Asking now, without waiting for the answer, lets the bus start while GTK
// and the view are set up, so WebKit's own question finds it running. WebKit still makes that
// question and uses its answer: nothing about what the web process connects to changes. Where
// the address comes from the environment WebKit does not ask, and neither do we.
void start_accessibility_bus() {
  if (std::getenv("WEBKIT_A11Y_BUS_ADDRESS") || std::getenv("AT_SPI_BUS_ADDRESS")) return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  // The call must expect a reply (it gets a callback that drops it): the bus daemon does not
  // start a service for a message flagged as needing none.
  g_dbus_connection_call(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         +[](GObject* source, GAsyncResult* result, gpointer) {
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                           if (reply) g_variant_unref(reply);
                         },
                         nullptr);
  g_object_unref(bus);
}

fs::path user_data_dir() { return env_or("XDG_DATA_HOME", (home_dir() / ".local/share").string()); }
fs::path user_cache_dir() { return env_or("XDG_CACHE_HOME", (home_dir() / ".cache").string()); }

fs::path executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

}  // namespace pellix::webview::gtk
