#pragma once
// The single entry of the page's commands: the rows of every module, joined.
#include <span>
#include <vector>

#include "platform/webview/command_row.h"
#include "platform/webview/dispatch.h"

namespace pellix::shell {

// Every routed command, module by module. Built once; names are unique across modules.
std::span<const webview::CommandRow> command_table();

// Matches the name byte for byte against the table (webview::dispatch). Not found: not handled
// (the framework answers with its own error). A main-thread command runs to its end here; a task
// command is moved into a new task on the asynchronous runtime and this returns at once.
bool invoke_router(webview::Invoke& invoke);

}  // namespace pellix::shell
