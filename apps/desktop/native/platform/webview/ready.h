#pragma once
// What the framework does once its loop is ready, before any event reaches the program.
#include <functional>
#include <vector>

#include "platform/webview/app.h"

namespace pellix::webview {

// Creates every configured window that is made at start, in order, then runs the setup hook.
// The program cannot start without either: a failure of one ends the process (platform::fatal)
// with a line naming it, and nothing after it runs.
void open_windows_then_set_up(const std::vector<WindowConfig>& windows,
                              const std::function<Status(const WindowConfig&)>& create_window, SetupHook setup,
                              AppHandle& app);

}  // namespace pellix::webview
