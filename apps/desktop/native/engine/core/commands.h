#pragma once
// Command rows of the core's process control: disconnect and remove_subscription.
#include <span>

#include "platform/webview/command_row.h"

namespace pellix::engine::core {

std::span<const webview::CommandRow> commands();

}  // namespace pellix::engine::core
