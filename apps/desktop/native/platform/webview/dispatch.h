#pragma once
// Running a request over a command table: the program's rows and the framework's own alike.
#include <span>

#include "platform/webview/command_row.h"

namespace pellix::webview {

// Finds the row whose name equals the request's byte for byte. A main-thread row runs to its end
// here; a task row's request is moved into a new task of the asynchronous runtime and this returns
// at once (the task answers later). Returns false, leaving the request untouched and unanswered,
// when no row has the name.
bool dispatch(std::span<const CommandRow> table, Invoke& invoke);

}  // namespace pellix::webview
