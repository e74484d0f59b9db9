#pragma once
// Command rows of the session token, the account service address and the checkout pages.
#include <span>

#include "platform/webview/command_row.h"

namespace pellix::session {

std::span<const webview::CommandRow> commands();

}  // namespace pellix::session
