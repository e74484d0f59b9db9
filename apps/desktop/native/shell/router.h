#pragma once
// The single entry of the page's commands.
#include <span>
#include <string_view>

#include "platform/webview/app.h"

namespace pellix::shell {

enum class Runs { MainThread, Task };

// One command: its exact name, where it runs, and its body. A body takes its arguments (values the
// framework supplies first, then the page's in order; the first failure decides the error), runs,
// and answers the request exactly once.
struct CommandRow {
  std::string_view name;
  Runs runs;
  void (*body)(webview::Invoke&);
};

std::span<const CommandRow> command_table();

// Dispatches a request over a table (the router's own, or a test's).
bool dispatch(std::span<const CommandRow> table, webview::Invoke& invoke);

// Matches the name byte for byte against the table. Not found: not handled (the framework answers
// with its own error). A main-thread command runs to its end here; a task command is moved into a
// new task on the asynchronous runtime and this returns at once.
bool invoke_router(webview::Invoke& invoke);

}  // namespace pellix::shell
