#pragma once
// Command rows of connecting and the line test: connect and test_connection.
#include <span>

#include "platform/webview/command_row.h"

namespace pellix::engine::connect {

std::span<const webview::CommandRow> commands();

}  // namespace pellix::engine::connect
