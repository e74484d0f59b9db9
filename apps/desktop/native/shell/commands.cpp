#include "shell/commands.h"

#include "platform/webview/app.h"

namespace pellix::shell {
namespace {

// Hiding keeps the window alive; the tray brings it back.
void cmd_close(webview::Invoke& invoke) { invoke.answer(invoke.window().hide()); }

void cmd_minimize(webview::Invoke& invoke) { invoke.answer(invoke.window().minimize()); }

void cmd_exit_app(webview::Invoke& invoke) {
  invoke.app().exit(0);
  invoke.resolve(nullptr);
}

void cmd_get_vpn_status(webview::Invoke& invoke) {
  auto desktop = invoke.state<state::DesktopState>();
  if (!desktop) return invoke.reject(desktop.error());
  auto connected = vpn_connected(**desktop);
  if (!connected) return invoke.reject(connected.error());
  invoke.resolve(Json{{"connected", *connected}});
}

}  // namespace

Result<bool> vpn_connected(state::DesktopState& desktop) {
  return desktop.core_process.with([](std::optional<platform::Child>& slot) { return state::reap_core(slot); });
}

std::span<const webview::CommandRow> commands() {
  using webview::Runs;
  static const webview::CommandRow rows[] = {
      {"close", Runs::MainThread, &cmd_close},
      {"minimize", Runs::MainThread, &cmd_minimize},
      {"exit_app", Runs::MainThread, &cmd_exit_app},
      {"get_vpn_status", Runs::MainThread, &cmd_get_vpn_status},
  };
  return rows;
}

}  // namespace pellix::shell
