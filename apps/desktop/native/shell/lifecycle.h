#pragma once
// The tray and the lifecycle hooks the program registers with the framework.
#include <optional>
#include <string_view>

#include "platform/webview/app.h"

namespace pellix::shell {

Status tray_setup(webview::AppHandle& app);
void on_tray_menu(webview::AppHandle& app, std::string_view item_id);
void on_tray_icon(webview::AppHandle& app, const webview::TrayEvent& event);
void on_window_event(webview::Window& window, const webview::WindowEvent& event);
void on_run_event(webview::AppHandle& app, const webview::RunEvent& event);
std::optional<webview::Window> main_window(webview::AppHandle& app);

}  // namespace pellix::shell
