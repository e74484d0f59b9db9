#include "shell/lifecycle.h"

#include <chrono>

#include "engine/core/process_control.h"
#include "platform/fatal.h"
#include "shell/config/context.h"
#include "shell/messages.h"
#include "state/desktop_state.h"

namespace pellix::shell {

namespace {

// How long the exit waits for the children of flows it cut short; they were sent SIGKILL.
constexpr std::chrono::milliseconds kFlightsEndLimit{3000};

void bring_back_main_window(webview::AppHandle& app) {
  auto window = main_window(app);
  if (!window) return;
  // Each request is its own step; a failure of one does not stop the next.
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace

std::optional<webview::Window> main_window(webview::AppHandle& app) { return app.get_window(config::kMainWindowLabel); }

Status tray_setup(webview::AppHandle& app) {
  webview::Menu menu;
  menu.items.push_back({"show", messages::kTrayShow, true});
  menu.items.push_back({"quit", messages::kTrayQuit, true});
  const auto& icon = app.default_window_icon();
  if (!icon) platform::fatal(messages::kNoDefaultIcon);
  webview::TrayConfig tray;
  tray.icon = *icon;
  tray.tooltip = messages::kTrayTooltip;
  tray.menu = std::move(menu);
  tray.menu_on_left_click = false;
  tray.on_menu = &on_tray_menu;
  tray.on_icon = &on_tray_icon;
  return app.create_tray(std::move(tray));
}

void on_tray_menu(webview::AppHandle& app, std::string_view item_id) {
  if (item_id == "show") bring_back_main_window(app);
  else if (item_id == "quit") app.exit(0);
}

void on_tray_icon(webview::AppHandle& app, const webview::TrayEvent& event) {
  if (event.kind == webview::TrayEventKind::Click && event.button == webview::MouseButton::Left &&
      event.button_state == webview::MouseButtonState::Up)
    bring_back_main_window(app);
}

void on_window_event(webview::Window& window, const webview::WindowEvent& event) {
  if (event.kind() != webview::WindowEventKind::CloseRequested) return;
  event.prevent_close();
  (void)window.app().emit(messages::kCloseRequested, nullptr);
}

void on_run_event(webview::AppHandle& app, const webview::RunEvent& event) {
  if (event.kind != webview::RunEventKind::Exit) return;
  state::DesktopState* desktop = app.try_state<state::DesktopState>();
  if (desktop == nullptr) return;
  // A connect still starting its core and a running line test end first, their files with them;
  // then the recorded core is stopped and waited for before the framework cleans up. Whatever
  // fails, the program still exits (and what the system has not ended yet dies with it).
  desktop->flights.end_all(kFlightsEndLimit);
  (void)engine::core::disconnect_core(app.paths(), *desktop);
}

}  // namespace pellix::shell
