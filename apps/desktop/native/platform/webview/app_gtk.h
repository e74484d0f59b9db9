#pragma once
// The running application on GTK 3 + WebKitGTK 4.1 (internal to platform/webview).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <vector>

#include "platform/webview/app.h"
#include "platform/webview/environment_gtk.h"
#include "platform/webview/gtk_support.h"
#include "platform/webview/icon_gtk.h"
#include "platform/webview/tray_gtk.h"
#include "platform/webview/window_gtk.h"

namespace pellix::webview::gtk {

class GtkApp final : public AppCore, public App, public std::enable_shared_from_this<GtkApp> {
 public:
  GtkApp(StateRegistry states, SetupHook setup, std::vector<WindowEventHook> window_hooks, InvokeHandler invoke,
         Context context);

  // Opens the display and prepares the web context; fails with the reason.
  Status init();

  // ---- AppCore
  const StateRegistry& states() const override { return states_; }
  const AppIdentity& identity() const override { return context_.identity; }
  const platform::AppPaths& paths() const override { return paths_; }
  std::optional<Window> get_window(std::string_view label) override;
  Status emit(std::string_view event, const Json& payload) override;
  void exit(int code) override;
  const std::optional<Icon>& default_window_icon() const override { return default_icon_.icon; }
  Status create_tray(TrayConfig config) override;

  // ---- App
  int run(RunEventHook on_run_event) override;

  // ---- for the windows
  AppHandle handle() { return AppHandle(shared_from_this()); }
  WebKitWebContext* web_context() const { return web_context_.get(); }
  bool automation() const { return automation_; }
  GdkPixbuf* default_pixbuf() const { return default_icon_.pixbuf.get(); }
  // Gives the window-event hooks, then the run-event hook, an event of the window.
  void window_event(GtkWindowCore& window, const WindowEvent& event);
  // A request from a page of the window, to be answered.
  void request(GtkWindowCore& window, Invoke& invoke);

 private:
  Status create_window(const WindowConfig& config);
  void deliver(const RunEvent& event);
  void begin_exit(int code);
  static void on_flushed(GObject* manager, GAsyncResult* result, gpointer);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  StateRegistry states_;
  SetupHook setup_;
  std::vector<WindowEventHook> window_hooks_;
  InvokeHandler invoke_;
  Context context_;
  platform::AppPaths paths_;
  AppHandle handle_;  // the handle the hooks receive; set when the loop starts
  RunEventHook run_hook_ = nullptr;
  // The start-up environment, from before GTK opens the display until the first window's view
  // has requested its page.
  std::unique_ptr<ScopedEnvironment> start_environment_;
  GPtr<WebKitWebContext> web_context_;
  DefaultIcon default_icon_;
  std::vector<std::shared_ptr<GtkWindowCore>> windows_;
  std::unique_ptr<Tray> tray_;
  bool automation_ = false;
  bool exiting_ = false;
  int exit_code_ = 0;
};

}  // namespace pellix::webview::gtk
