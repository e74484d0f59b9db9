#include "shell/commands.h"

#include "settings.h"
#include "shell/session_commands.h"

namespace pellix::shell {

namespace {

void answer(webview::Invoke& invoke, const Status& status) {
  if (status) invoke.resolve(nullptr);
  else invoke.reject(status.error());
}

const Settings& settings() {
  static const Settings built_in;
  return built_in;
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

void cmd_get_session(webview::Invoke& invoke) {
  auto token = get_session(invoke.app().paths());
  if (!token) return invoke.reject(token.error());
  invoke.resolve(*token ? Json(**token) : Json(nullptr));
}

void cmd_set_session(webview::Invoke& invoke) {
  auto token = invoke.text("token");
  if (!token) return invoke.reject(token.error());
  answer(invoke, set_session(invoke.app().paths(), *token));
}

void cmd_clear_session(webview::Invoke& invoke) { answer(invoke, clear_session(invoke.app().paths())); }

void cmd_get_api_base_url(webview::Invoke& invoke) {
  auto address = get_api_base_url(invoke.app().paths(), settings());
  if (!address) return invoke.reject(address.error());
  invoke.resolve(*address);
}

void cmd_open_checkout(webview::Invoke& invoke) {
  auto url = invoke.text("url");
  if (!url) return invoke.reject(url.error());
  answer(invoke, open_checkout(settings(), *url));
}

}  // namespace pellix::shell
