#pragma once
// Command rows of launch at log-on.
#include <span>

#include "platform/webview/command_row.h"

namespace pellix::logon {

std::span<const webview::CommandRow> commands();

}  // namespace pellix::logon
