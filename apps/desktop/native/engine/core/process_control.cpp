#include "engine/core/process_control.h"

#include <atomic>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/core/firewall_script.h"
#include "engine/core/messages.h"
#include "platform/files/files.h"
#include "platform/utf8.h"
#include "platform/white_space.h"
#include "store/file_io.h"
#include "store/paths.h"

namespace pellix::engine::core {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDetailCodePoints = 220;
constexpr std::size_t kTailLines = 8;

// A child's output as text: UTF-8 with every ill-formed sequence replaced, trimmed.
std::string decoded_trimmed(std::string_view bytes) {
  if (platform::utf8::is_valid(bytes)) return std::string(platform::trim_white_space(bytes));
  const std::string valid = platform::utf8::to_valid_utf8(bytes);
  return std::string(platform::trim_white_space(valid));
}

std::string first_code_points(std::string_view text, std::size_t count) {
  return std::string(platform::utf8::first_code_points(text, count));
}

// The process layer looks a bare name up on PATH; a core path is always a path, so a relative
// one without a folder (an override such as "sing-box") must stay relative to this process's
// current folder.
std::string as_program(const fs::path& path) {
  std::string text = path.string();
  if (text.find('/') == std::string::npos) text.insert(0, "./");
  return text;
}

// Lines split at "\n", a "\r" before the "\n" removed; a final "\n" starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

Status singbox_check(const fs::path& core, const fs::path& config) {
  platform::Command command;
  command.program = as_program(core);
  command.args = {"check", "-c", config.string()};
  command.creation_flags = platform::kCreateNoWindow;
  auto output = platform::run_captured(std::move(command));
  if (!output) return fail(output.error());
  if (output->status.success()) return {};
  const std::string error = decoded_trimmed(output->standard_error);
  if (error.empty()) return fail(std::string(messages::kCheckFailed));
  return fail(first_code_points(error, kDetailCodePoints));
}

std::string firewall_program_path(std::string_view absolute_path) {
  constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (absolute_path.starts_with(kVerbatimUnc)) return "\\\\" + std::string(absolute_path.substr(kVerbatimUnc.size()));
  if (absolute_path.starts_with(kVerbatim)) return std::string(absolute_path.substr(kVerbatim.size()));
  return std::string(absolute_path);
}

Status ensure_firewall_block(const fs::path& core) {
  fs::path absolute = core;
  if (!absolute.is_absolute()) {
    std::error_code ec;
    const fs::path current = fs::current_path(ec);
    if (ec) return fail(std::string(messages::kPathUnresolvable) + ec.message());
    absolute = current / core;
  }
  const std::string program = firewall_program_path(platform::utf8::to_valid_utf8(absolute.string()));

  std::error_code ec;
  if (!fs::is_regular_file(fs::path(program), ec)) return fail(std::string(messages::kProgramNotFound) + program);

  platform::Command command;
  command.program = std::string(kFirewallTool);
  for (std::string_view arg : kFirewallToolArgs) command.args.emplace_back(arg);
  command.args.emplace_back(kFirewallScript);
  command.env = {{std::string(kFirewallProgramVariable), program}};
  command.creation_flags = platform::kCreateNoWindow;
  auto output = platform::run_captured(std::move(command));
  if (!output) return fail(std::string(messages::kFirewallToolFailed) + output.error());
  if (output->status.success()) return {};

  std::string detail = decoded_trimmed(output->standard_error);
  if (detail.empty()) {
    const std::string out = platform::utf8::to_valid_utf8(output->standard_output);
    for (std::string_view line : split_lines(out)) {
      const std::string_view trimmed = platform::trim_white_space(line);
      if (!trimmed.empty()) {
        detail = std::string(trimmed);
        break;
      }
    }
  }
  detail = first_code_points(detail, kDetailCodePoints);
  if (detail.empty()) return fail(std::string(messages::kFirewallRuleFailed));
  return fail(std::string(messages::kFirewallRulePrefix) + program + std::string(messages::kFirewallRuleMiddle) + detail);
}

namespace {
std::atomic<std::uint64_t> disconnects{0};
}  // namespace

std::uint64_t disconnect_generation() { return disconnects.load(); }

Status disconnect_core(const platform::AppPaths& paths, state::DesktopState& state) {
  // Counted before the slot is looked at, so a connect that checks the count under the slot's
  // lock either sees it changed or has stored its core where this call will find it.
  disconnects.fetch_add(1);
  auto stopped = state.core_process.with([](std::optional<platform::Child>& slot) {
    if (!slot) return;
    std::optional<platform::Child> child = std::exchange(slot, std::nullopt);
    stop_core(*child);
    // The child's handles close here, still under the lock.
  });
  if (!stopped) return fail(stopped.error());
  auto cleared = state.active_node.with([](std::optional<std::string>& node) { node.reset(); });
  if (!cleared) return fail(cleared.error());
  auto dir = store::app_data_dir(paths);
  if (!dir) return fail(dir.error());
  (void)platform::files::delete_file(*dir / "connection.json");  // missing or undeletable: nothing to report
  return {};
}

std::string read_tail_lines(const fs::path& log) {
  const std::optional<std::string> text = store::read_whole_file(log);
  if (!text || !platform::utf8::is_valid(*text)) return {};
  const std::vector<std::string_view> lines = split_lines(*text);
  const std::size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::string tail;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) tail += '\n';
    tail += lines[i];
  }
  return tail;
}

Result<CoreLog> create_core_log(const fs::path& log) {
  // A link planted at the log's name goes first, so the core's output never lands in the file
  // it points to (the open below refuses a link that appears meanwhile).
  (void)platform::files::delete_file(log);  // a folder or a denied entry makes the open fail
  auto output = platform::OutputFile::create(log);
  if (!output) return fail(output.error());
  auto error = output->duplicate();
  if (!error) return fail(error.error());
  return CoreLog{std::move(*output), std::move(*error)};
}

Result<platform::Child> start_core(const fs::path& core, const fs::path& config, const fs::path& working_dir,
                                   CoreLog log) {
  platform::Command command;
  command.program = as_program(core);
  command.args = {"run", "-c", config.string()};
  command.working_dir = working_dir;
  command.standard_output = platform::Stdio::file(std::move(log.output));
  command.standard_error = platform::Stdio::file(std::move(log.error));
  command.creation_flags = platform::kCreateNoWindow;
  return platform::spawn(std::move(command));
}

void stop_core(platform::Child& child) {
  (void)child.terminate();  // a failure still leaves the wait to try
  (void)child.wait();       // nothing more can be done about a child that cannot be waited for
}

}  // namespace pellix::engine::core
