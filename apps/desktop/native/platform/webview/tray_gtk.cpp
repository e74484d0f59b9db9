#include "platform/webview/tray_gtk.h"

#include <cstdlib>

#include "platform/webview/icon_gtk.h"

namespace pellix::webview::gtk {
namespace fs = std::filesystem;

namespace {

constexpr const char* kItemId = "tray-item-id";

bool status_notifier_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean has = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return has;
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(TrayConfig config, AppHandle& app, const std::string& name) {
  const Icon& icon = config.icon;
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return fail("invalid tray icon image");
  std::unique_ptr<Tray> tray(new Tray(std::move(config), app));
  if (tray->config_.menu) tray->build_menu();
  GPtr<GdkPixbuf> picture = pixbuf_from(tray->config_.icon);
  if (status_notifier_host_present()) {
    if (Status shown = tray->show_indicator(picture.get(), name); !shown) return fail(shown.error());
  } else {
    tray->show_status_icon(picture.get());
  }
  return tray;
}

Tray::~Tray() {
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (status_icon_) {
    gtk_status_icon_set_visible(status_icon_, FALSE);
    g_object_unref(status_icon_);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!picture_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(picture_dir_, ec);
  }
}

// A StatusNotifier host shows the icon from a file in an icon theme folder of our own.
Status Tray::show_indicator(GdkPixbuf* picture, const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / (name + "-tray-XXXXXX")).string();
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    pattern = (fs::path(runtime) / (name + "-tray-XXXXXX")).string();
  if (!g_mkdtemp(pattern.data())) return fail("cannot create the tray icon folder");
  picture_dir_ = pattern;
  const std::string icon_name = name + "-tray";
  fs::path file = picture_dir_ / (icon_name + ".png");
  GError* error = nullptr;
  if (!gdk_pixbuf_save(picture, file.c_str(), "png", &error, nullptr)) {
    std::string message = error ? error->message : "cannot write the tray icon";
    if (error) g_error_free(error);
    return fail(message);
  }
  indicator_ = app_indicator_new_with_path(name.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           picture_dir_.c_str());
  app_indicator_set_title(indicator_, config_.tooltip.c_str());
  if (menu_) app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

void Tray::show_status_icon(GdkPixbuf* picture) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  status_icon_ = gtk_status_icon_new_from_pixbuf(picture);
  gtk_status_icon_set_tooltip_text(status_icon_, config_.tooltip.c_str());
  gtk_status_icon_set_visible(status_icon_, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(status_icon_, "button-press-event", G_CALLBACK(&Tray::on_status_button), this);
  g_signal_connect(status_icon_, "button-release-event", G_CALLBACK(&Tray::on_status_button), this);
}

void Tray::build_menu() {
  // The menu sits in a popup window of GTK's own for the rest of the process: the indicator's
  // D-Bus export may still reach it while the tray goes away at exit.
  menu_ = gtk_menu_new();
  for (const MenuItem& item : config_.menu->items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    g_object_set_data_full(G_OBJECT(entry), kItemId, g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer data) {
                       auto* self = static_cast<Tray*>(data);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), kItemId));
                       if (self->config_.on_menu) self->config_.on_menu(self->app_, id ? id : "");
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
  }
  gtk_widget_show_all(menu_);
}

gboolean Tray::on_status_button(GtkStatusIcon*, GdkEventButton* ev, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  TrayEvent event;
  event.button = ev->button == 1 ? MouseButton::Left : ev->button == 3 ? MouseButton::Right : MouseButton::Middle;
  if (ev->type == GDK_2BUTTON_PRESS) {
    event.kind = TrayEventKind::DoubleClick;
  } else if (ev->type == GDK_BUTTON_PRESS || ev->type == GDK_BUTTON_RELEASE) {
    event.kind = TrayEventKind::Click;
    event.button_state = ev->type == GDK_BUTTON_PRESS ? MouseButtonState::Down : MouseButtonState::Up;
  } else {
    return FALSE;
  }
  if (self->config_.on_icon) self->config_.on_icon(self->app_, event);
  // The menu opens when the right button is released over the icon, or the left one when so
  // configured.
  bool release = ev->type == GDK_BUTTON_RELEASE;
  bool opens = release && (ev->button == 3 || (ev->button == 1 && self->config_.menu_on_left_click));
  if (opens && self->menu_) gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), reinterpret_cast<GdkEvent*>(ev));
  return TRUE;
}

}  // namespace pellix::webview::gtk
