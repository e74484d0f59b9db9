#pragma once
// Command rows of the route-rule files: `get_rule_status` and `update_rules`, both task commands.
#include <span>

#include "platform/webview/command_row.h"

namespace pellix::rules {

std::span<const webview::CommandRow> commands();

}  // namespace pellix::rules
