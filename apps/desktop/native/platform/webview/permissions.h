#pragma once
// The permission machinery for the framework's own commands. A page calls a framework command
// as "plugin:<area>|<command>"; it runs only when a permission set of the calling window grants
// it. The application's own commands are outside this machinery.
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/types.h"

namespace pellix::webview {

// "core:default": the default sets of the nine built-in areas (app, event, image, menu, path,
// resources, tray, webview, window). Every entry is "<area>|<command>".
const std::vector<std::string>& core_default_commands();

// Expands a permission identifier ("core:default", "core:<area>:default" or
// "core:<area>:allow-<command-with-dashes>") into the commands it grants.
std::vector<std::string> expand_permission(std::string_view permission);

// Whether a framework command ("<area>|<command>") is granted to the window's pages.
bool is_granted(const std::vector<Capability>& capabilities, std::string_view window_label, std::string_view command);

// The framework's refusal text for a command that no permission set grants.
std::string not_allowed_error(std::string_view command);

}  // namespace pellix::webview
