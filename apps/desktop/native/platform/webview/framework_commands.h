#pragma once
// The framework's own commands, which a page calls as "plugin:<area>|<command>": one table of
// the same rows as the program's, behind the window's permission sets.
#include <span>
#include <string_view>

#include "platform/webview/command_row.h"

namespace pellix::webview {

inline constexpr std::string_view kFrameworkPrefix = "plugin:";

// Every framework command this platform implements, by its full name ("plugin:event|listen").
// All of them run on the main thread: they read the window system's state.
std::span<const CommandRow> framework_commands();

}  // namespace pellix::webview
