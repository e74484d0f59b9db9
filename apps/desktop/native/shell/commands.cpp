#include "shell/commands.h"

namespace pellix::shell {

namespace {

void answer(webview::Invoke& invoke, const Status& status) {
  if (status) invoke.resolve(nullptr);
  else invoke.reject(status.error());
}

}  // namespace

// Hiding keeps the window alive; the tray brings it back.
void cmd_close(webview::Invoke& invoke) { answer(invoke, invoke.window().hide()); }

void cmd_minimize(webview::Invoke& invoke) { answer(invoke, invoke.window().minimize()); }

void cmd_exit_app(webview::Invoke& invoke) {
  invoke.app().exit(0);
  invoke.resolve(nullptr);
}

Result<bool> vpn_connected(DesktopState& state) {
  return state.core_process.with([](std::optional<platform::Child>& slot) { return reap_core(slot); });
}

void cmd_get_vpn_status(webview::Invoke& invoke) {
  auto state = invoke.state<DesktopState>();
  if (!state) return invoke.reject(state.error());
  auto connected = vpn_connected(**state);
  if (!connected) return invoke.reject(connected.error());
  invoke.resolve(Json{{"connected", *connected}});
}

}  // namespace pellix::shell
