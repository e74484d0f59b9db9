#pragma once
// The tray icon (internal to platform/webview).
//
// Where a StatusNotifier host runs, the icon is an AppIndicator (its menu is exported over
// D-Bus; the host opens it); elsewhere a GtkStatusIcon, which also reports the clicks the
// program's icon handler tells apart and opens the menu itself.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/webview/app.h"

namespace pellix::webview::gtk {

class Tray {
 public:
  // `name` names the icon for a StatusNotifier host (the application's package name). The
  // handlers receive `app`, which must outlive the tray.
  static Result<std::unique_ptr<Tray>> create(TrayConfig config, AppHandle& app, const std::string& name);

  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  // Takes the icon away and removes its picture's folder.
  ~Tray();

 private:
  Tray(TrayConfig config, AppHandle& app) : config_(std::move(config)), app_(app) {}
  Status show_indicator(GdkPixbuf* picture, const std::string& name);
  void show_status_icon(GdkPixbuf* picture);
  void build_menu();
  static gboolean on_status_button(GtkStatusIcon*, GdkEventButton* ev, gpointer data);

  TrayConfig config_;
  AppHandle& app_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkStatusIcon* status_icon_ = nullptr;
  std::filesystem::path picture_dir_;
};

}  // namespace pellix::webview::gtk
