#pragma once
// The single entry of the page's commands: the rows of every module, joined.
#include <span>
#include <vector>

#include "platform/webview/command_row.h"

namespace pellix::webview {
class Invoke;
}

namespace pellix::shell {

// Every routed command, module by module. Built once; names are unique across modules.
std::span<const webview::CommandRow> command_table();

// Dispatches a request over a table (the router's own, or a test's).
bool dispatch(std::span<const webview::CommandRow> table, webview::Invoke& invoke);

// Matches the name byte for byte against the table. Not found: not handled (the framework answers
// with its own error). A main-thread command runs to its end here; a task command is moved into a
// new task on the asynchronous runtime and this returns at once.
bool invoke_router(webview::Invoke& invoke);

}  // namespace pellix::shell
