#pragma once
// Command rows of the subscription: fetch_subscription and get_subscription (tasks: they wait on
// the network) and save_subscription (main thread).
#include <span>

#include "platform/webview/command_row.h"

namespace pellix::subscriptions {

std::span<const webview::CommandRow> commands();

}  // namespace pellix::subscriptions
