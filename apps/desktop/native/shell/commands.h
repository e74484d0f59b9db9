#pragma once
// Command rows of the shell itself: the calling window, the program's end and the VPN status.
#include <span>

#include "platform/result.h"
#include "platform/webview/command_row.h"
#include "state/desktop_state.h"

namespace pellix::shell {

std::span<const webview::CommandRow> commands();

// The body of get_vpn_status on a given state: `connected`, or the state's error.
Result<bool> vpn_connected(state::DesktopState& state);

}  // namespace pellix::shell
