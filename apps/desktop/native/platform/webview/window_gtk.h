#pragma once
// A window of the application with its one view (internal to platform/webview).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "platform/webview/app.h"

namespace pellix::webview::gtk {

class GtkApp;

class GtkWindowCore final : public WindowCore, public std::enable_shared_from_this<GtkWindowCore> {
 public:
  // Creates the window and its view from the configuration and starts loading its page. The
  // application keeps the window for its whole life.
  static Result<std::shared_ptr<GtkWindowCore>> create(GtkApp& app, const WindowConfig& config);
  GtkWindowCore(const GtkWindowCore&) = delete;
  GtkWindowCore& operator=(const GtkWindowCore&) = delete;
  ~GtkWindowCore() override;

  const std::string& label() const override { return config_.label; }
  Status hide() override;
  Status show() override;
  Status minimize() override;
  Status unminimize() override;
  Status set_focus() override;
  Result<WindowFacts> facts() override;
  AppHandle app() override;

  GtkApp& owner() const { return app_; }
  // Null once the window is gone.
  WebKitWebView* view() const { return view_; }
  // Destroys the window and its view now.
  void destroy();

 private:
  GtkWindowCore(GtkApp& app, WindowConfig config) : app_(app), config_(std::move(config)) {}
  Status build_view();
  void build_window();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer self);
  static void on_drag_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);

  GtkApp& app_;
  WindowConfig config_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GdkEvent* last_press_ = nullptr;  // the last primary-button press on the view, for a drag
};

}  // namespace pellix::webview::gtk
