#include "logon/logon.h"

#include <string>
#include <utility>
#include <vector>

#include "logon/messages.h"
#include "platform/process/process.h"
#include "platform/utf8.h"
#include "platform/white_space.h"

namespace pellix::logon {
namespace {

// Both streams are captured even where nothing reads them: a tool writing into a full, unread
// pipe would never end.
Result<platform::Output> run_schtasks(std::vector<std::string> args) {
  return platform::run_captured(platform::Command{
      .program = "schtasks.exe", .args = std::move(args), .creation_flags = platform::kCreateNoWindow});
}

void delete_legacy_task() {
  (void)run_schtasks({"/Delete", "/TN", messages::kLegacyTask, "/F"});  // best effort, either way
}

}  // namespace

bool task_exists(std::string_view name) {
  auto output = run_schtasks({"/Query", "/TN", std::string(name)});
  return output && output->status.success();
}

bool get_startup_enabled() { return task_exists(messages::kProductTask) || task_exists(messages::kLegacyTask); }

Status set_startup_enabled(bool enabled) { return set_startup_enabled(enabled, &platform::current_exe); }

Status set_startup_enabled(bool enabled, const std::function<Result<std::filesystem::path>()>& executable_path) {
  std::vector<std::string> main_run;
  if (enabled) {
    auto exe = executable_path();
    if (!exe) return fail(exe.error());
    // One argument, the path in double quotes, so that the task's action is that path as a
    // single program name even with spaces in it.
    main_run = {"/Create",
                "/TN",
                messages::kProductTask,
                "/SC",
                "ONLOGON",
                "/RL",
                "HIGHEST",
                "/F",
                "/TR",
                "\"" + platform::utf8::to_valid_utf8(exe->string()) + "\""};
  } else {
    delete_legacy_task();
    main_run = {"/Delete", "/TN", messages::kProductTask, "/F"};
  }

  auto output = run_schtasks(std::move(main_run));
  if (!output) return fail(output.error());
  if (output->status.success()) {
    if (enabled) delete_legacy_task();
    return {};
  }
  // Deleting what is not there is what disabling wanted.
  if (!enabled && !get_startup_enabled()) return {};
  const std::string error = platform::utf8::to_valid_utf8(output->standard_error);
  const std::string_view trimmed = platform::trim_white_space(error);
  if (trimmed.empty()) return fail(messages::kStartupFailed);
  return fail(std::string(trimmed));
}

}  // namespace pellix::logon
