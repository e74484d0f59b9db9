#pragma once
// The blocking operations every flow around the core shares: the configuration check, the
// firewall rule, stopping the recorded core, the tail of a core log, and starting and stopping a
// core child.
//
// Errors are the user-facing texts of messages.h or the system's own text. Children run with the
// creation flag CREATE_NO_WINDOW, standard input empty, and this process's environment.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/app_paths.h"
#include "platform/process/process.h"
#include "platform/result.h"
#include "state/desktop_state.h"

namespace pellix::engine::core {

// Runs `core check -c config` and waits. Success on exit status 0 (its output unread); else the
// first 220 characters of its trimmed error output, or "sing-box 配置检查失败。" when that is
// empty; the system's text when it cannot be started or waited for. A `cancel` ends the check
// (callers look at it before reading the outcome).
Status singbox_check(const std::filesystem::path& core, const std::filesystem::path& config,
                     platform::CancelSignal* cancel = nullptr);

// Renews the inbound block rule for the core's absolute path through the firewall tool, and
// waits for it. The path reaches the tool only through KELO_FIREWALL_PROGRAM. A `cancel` ends
// the tool as it does the check.
Status ensure_firewall_block(const std::filesystem::path& core, platform::CancelSignal* cancel = nullptr);

// The program path the firewall rule names: a verbatim UNC prefix (\\?\UNC\) becomes two
// backslashes, a verbatim prefix (\\?\) is dropped, anything else stays as it is.
std::string firewall_program_path(std::string_view absolute_path);

// Cancels every connect under way (its core, or the check or tool it waits on, ends at once),
// then stop_recorded_core.
Status disconnect_core(const platform::AppPaths& paths, state::DesktopState& state);

// Stops the recorded core (terminated and waited for while the core_process lock is held; its
// failures are ignored), then forgets the active line, then deletes connection.json in the
// application data folder (any failure ignored), cancelling nothing: a connect replacing the
// core it finds recorded uses it, so that it does not count as someone's disconnect. The locks
// are taken one after the other, never together. Errors: "连接状态不可用。" for a poisoned lock,
// or the application data folder's.
Status stop_recorded_core(const platform::AppPaths& paths, state::DesktopState& state);

// The last 8 lines of a log, in file order, joined by "\n" without a final one; lines end at
// "\n" with a "\r" before it dropped. Read from the file's end: at most kTailReadLimit bytes
// are looked at, so a huge log costs no more than a small one. "" when the file cannot be read
// or those lines are not UTF-8.
std::string read_tail_lines(const std::filesystem::path& log);
// The cache file the core creates in its working folder (the configuration names no other).
inline constexpr std::string_view kCoreCacheFile = "cache.db";

inline constexpr std::size_t kTailReadLimit = std::size_t{1} << 20;

// A core log created anew (truncated), as two handles on one open file: the core's standard
// output and standard error write into it one after the other. The system's text on failure.
struct CoreLog {
  platform::OutputFile output;
  platform::OutputFile error;
};
Result<CoreLog> create_core_log(const std::filesystem::path& log);

// Starts `core run -c config` in `working_dir` with both output streams into `log`. The parent's
// copies of the log handles are closed once the child has started. The system's text on failure.
Result<platform::Child> start_core(const std::filesystem::path& core, const std::filesystem::path& config,
                                   const std::filesystem::path& working_dir, CoreLog log);

// Terminates the child and waits for it; failures are ignored (a child that has already ended
// counts as stopped). The core gets no chance to clean up.
void stop_core(platform::Child& child);

}  // namespace pellix::engine::core
