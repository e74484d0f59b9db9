#include "platform/webview/ready.h"

namespace pellix::webview {

void open_windows_then_set_up(const std::vector<WindowConfig>& windows,
                              const std::function<Status(const WindowConfig&)>& create_window, SetupHook setup,
                              AppHandle& app) {
  for (const WindowConfig& window : windows) {
    if (!window.create) continue;
    if (Status created = create_window(window); !created)
      platform::fatal("error while running application: failed to create window " + window.label + ": " +
                      created.error());
  }
  if (!setup) return;
  if (Status set_up = setup(app); !set_up)
    platform::fatal("error while running application: setup hook failed: " + set_up.error());
}

}  // namespace pellix::webview
