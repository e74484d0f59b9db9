#pragma once
// Launch at log-on: a Task Scheduler task (started at log-on, highest run level) that runs this
// program's executable. Everything goes through the scheduler's command-line tool
// `schtasks.exe`; the program keeps no record of its own, and the tasks outlive it. Each call
// blocks until the tool ends, with no time limit; disabling runs it up to four times.
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/result.h"

namespace pellix::logon {

// Whether the scheduler knows a task of this name: the query ran and exited 0. A tool that cannot
// be started counts as no task.
bool task_exists(std::string_view name);

// The product task, or else the legacy task, exists.
bool get_startup_enabled();

// Enabling creates (or replaces) the product task and then removes the legacy one; disabling
// removes the legacy task and then the product task, and succeeds when neither is left. A failure
// is the tool's own error output, or the system's text when the tool or the executable's path is
// not to be had.
Status set_startup_enabled(bool enabled);

// The same, with the executable's path taken from `executable_path` instead of the running
// program's (asked only when enabling).
Status set_startup_enabled(bool enabled, const std::function<Result<std::filesystem::path>()>& executable_path);

}  // namespace pellix::logon
