#include "platform/webview/permissions.h"

#include <algorithm>

#include "platform/webview/app.h"

namespace pellix::webview {
namespace {

struct Area {
  std::string_view name;
  std::vector<std::string_view> commands;
};

// Nothing that changes a window or a webview is in a default set: no retitle, move, resize,
// minimize, maximize, hide, show, close, focus or drag; only the toggle between maximized and
// normal size.
const std::vector<Area>& areas() {
  static const std::vector<Area> table = {
      {"app",
       {"version", "name", "framework_version", "identifier", "bundle_type", "supports_multiple_windows",
        "register_listener", "remove_listener"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window",
       {"get_all_windows",
        "scale_factor",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "is_fullscreen",
        "is_minimized",
        "is_maximized",
        "is_focused",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_visible",
        "is_enabled",
        "is_skip_taskbar",
        "is_always_on_top",
        "is_always_on_bottom",
        "is_content_protected",
        "title",
        "current_monitor",
        "primary_monitor",
        "monitor_from_point",
        "available_monitors",
        "cursor_position",
        "theme",
        "internal_toggle_maximize"}},
  };
  return table;
}

std::string dashed(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

}  // namespace

const std::vector<std::string>& core_default_commands() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (const Area& a : areas())
      for (std::string_view c : a.commands) out.push_back(std::string(a.name) + "|" + std::string(c));
    return out;
  }();
  return all;
}

std::vector<std::string> expand_permission(std::string_view permission) {
  if (permission == "core:default") return core_default_commands();
  std::vector<std::string> out;
  for (const Area& a : areas()) {
    if (permission == "core:" + std::string(a.name) + ":default") {
      for (std::string_view c : a.commands) out.push_back(std::string(a.name) + "|" + std::string(c));
      return out;
    }
  }
  constexpr std::string_view kCore = "core:";
  if (permission.starts_with(kCore)) {
    std::string_view rest = permission.substr(kCore.size());
    auto colon = rest.find(':');
    if (colon != std::string_view::npos) {
      std::string_view area = rest.substr(0, colon);
      std::string_view allow = rest.substr(colon + 1);
      if (allow.starts_with("allow-")) {
        std::string command(allow.substr(6));
        std::replace(command.begin(), command.end(), '-', '_');
        out.push_back(std::string(area) + "|" + command);
      }
    }
  }
  return out;
}

bool is_granted(const std::vector<Capability>& capabilities, std::string_view window_label, std::string_view command) {
  for (const Capability& cap : capabilities) {
    if (std::find(cap.windows.begin(), cap.windows.end(), window_label) == cap.windows.end()) continue;
    for (const std::string& p : cap.permissions) {
      auto granted = expand_permission(p);
      if (std::find(granted.begin(), granted.end(), command) != granted.end()) return true;
    }
  }
  return false;
}

std::string not_allowed_error(std::string_view raw_command) {
  const std::string shown = printable_command(raw_command);
  std::string_view command = shown;
  auto bar = command.find('|');
  std::string_view area = bar == std::string_view::npos ? command : command.substr(0, bar);
  std::string_view name = bar == std::string_view::npos ? std::string_view() : command.substr(bar + 1);
  return std::string(area) + "." + std::string(name) +
         " not allowed. Permissions associated with this command: core:" + std::string(area) + ":allow-" + dashed(name);
}

}  // namespace pellix::webview
