#pragma once
// Command bodies of the shell. Each takes its arguments from the request and answers it once.
#include "platform/webview/app.h"
#include "shell/state.h"

namespace pellix::shell {

void cmd_close(webview::Invoke& invoke);
void cmd_minimize(webview::Invoke& invoke);
void cmd_exit_app(webview::Invoke& invoke);
void cmd_get_vpn_status(webview::Invoke& invoke);
void cmd_get_session(webview::Invoke& invoke);
void cmd_set_session(webview::Invoke& invoke);
void cmd_clear_session(webview::Invoke& invoke);
void cmd_get_api_base_url(webview::Invoke& invoke);
void cmd_open_checkout(webview::Invoke& invoke);

// The body of get_vpn_status on a given state: `connected`, or the state's error.
Result<bool> vpn_connected(DesktopState& state);

}  // namespace pellix::shell
