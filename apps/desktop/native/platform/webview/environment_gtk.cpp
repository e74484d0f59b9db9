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
  for (const std::string& name : added_) g_unsetenv(name.c_str());
}

void ScopedEnvironment::set_default(const char* name, const char* value) {
  if (std::getenv(name) != nullptr) return;
  added_.emplace_back(name);
  g_setenv(name, value, TRUE);
}

// The views never composite (hardware acceleration policy NEVER): the web process paints the
// page into shared memory, and no process of ours needs a GPU device or GL. Yet, left alone,
// GTK and WebKit each load the GL stack (Mesa and, without a GPU, LLVM: about 150 ms and 20 MB
// per process here) before the page can be shown:
// - GTK choosing GL-capable visuals when it opens the display, in this process and again in the
//   web process (GDK_GL=disable; GTK keeps its choice on the X root window, so on a desktop
//   only the first GTK program of an X session pays it);
// - WebKit checking, when its first settings object is made, whether it could composite
//   (WEBKIT_DISABLE_COMPOSITING_MODE);
// - WebKit opening the render device and an EGL display for it while it spawns the web process,
//   to hand the device over (WEBKIT_WEB_RENDER_DEVICE_FILE pointed at a path that cannot exist:
//   no device is opened), and choosing the DMA-BUF renderer for the view
//   (WEBKIT_DISABLE_DMABUF_RENDERER).
// None of the libraries has an API for these; the variables are their own switches, each read
// once, in this process while the first view is set up, and at its start by the web process,
// which WebKit spawns when the first view requests its page. A value the user set wins (a user
// who needs GL, or another device, says so there). The caller puts the environment back once
// the first view has requested its page, so that programs started later (the browser xdg-open
// starts among them) see the user's own. The changes happen before any thread of ours or
// WebKit's runs; the only others then are GLib's workers, which read the environment when they
// start. Should a later WebKit read a variable later, its cost simply comes back.
void set_webkit_start_environment(ScopedEnvironment& environment) {
  environment.set_default("GDK_GL", "disable");
  environment.set_default("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  environment.set_default("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  environment.set_default("WEBKIT_WEB_RENDER_DEVICE_FILE", kNoRenderDevice);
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
  g_dbus_connection_call(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr,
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
