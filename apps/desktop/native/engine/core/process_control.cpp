#include "engine/core/process_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

Status singbox_check(const fs::path& core, const fs::path& config, platform::CancelSignal* cancel) {
  platform::Command command;
  command.program = as_program(core);
  command.args = {"check", "-c", config.string()};
  command.creation_flags = platform::kCreateNoWindow;
  auto output = platform::run_captured(std::move(command), cancel);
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

Status ensure_firewall_block(const fs::path& core, platform::CancelSignal* cancel) {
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
  auto output = platform::run_captured(std::move(command), cancel);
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
  return fail(std::string(messages::kFirewallRulePrefix) + program + std::string(messages::kFirewallRuleMiddle) +
              detail);
}

Status disconnect_core(const platform::AppPaths& paths, state::DesktopState& state) {
  // Before the slot is looked at, so a connect that looks at its cancel under the slot's lock
  // either sees it cancelled or has stored its core where this call will find it.
  state.flights.begin_disconnect();
  return stop_recorded_core(paths, state);
}

Status stop_recorded_core(const platform::AppPaths& paths, state::DesktopState& state) {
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

namespace {

// The end of a file that holds its last `lines` lines whole, from the file's end backwards
// (kTailReadLimit bytes at most); nullopt when it cannot be read.
std::optional<std::string> read_tail_bytes(const fs::path& path, std::size_t lines) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string tail;
  std::size_t offset = size;
  constexpr std::size_t kChunk = 64 * 1024;
  // Newlines seen, not counting one that ends the file: lines + 1 of them... enough once the
  // line before the wanted ones has ended too.
  auto enough = [&] {
    std::size_t count = 0;
    const std::size_t end = tail.ends_with('\n') ? tail.size() - 1 : tail.size();
    for (std::size_t i = 0; i < end; ++i) count += tail[i] == '\n';
    return count >= lines;
  };
  while (offset > 0 && tail.size() < kTailReadLimit && !enough()) {
    const std::size_t take = std::min({kChunk, offset, kTailReadLimit - tail.size()});
    std::string chunk(take, '\0');
    std::size_t got = 0;
    while (got < take) {
      const ssize_t n = ::pread(fd, chunk.data() + got, take - got, static_cast<off_t>(offset - take + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return std::nullopt;
      }
      got += static_cast<std::size_t>(n);
    }
    offset -= take;
    tail.insert(0, chunk);
  }
  ::close(fd);
  if (offset > 0) {
    // The first line is cut: drop it, or when there is no line break at all, the bytes that
    // continue a character begun before the cut.
    const std::size_t first_break = tail.find('\n');
    if (first_break != std::string::npos && first_break + 1 < tail.size()) {
      tail.erase(0, first_break + 1);
    } else {
      std::size_t skip = 0;
      while (skip < tail.size() && skip < 3 && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) ++skip;
      tail.erase(0, skip);
    }
  }
  return tail;
}

}  // namespace

std::string read_tail_lines(const fs::path& log) {
  const std::optional<std::string> text = read_tail_bytes(log, kTailLines);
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
  // The core writes its cache file (the configuration leaves it at its default name, in the
  // working folder) and whatever else it keeps there: the user's alone, whichever core it is.
  // One left readable by an older build is narrowed; a link there is not followed.
  command.private_files = true;
  (void)platform::files::narrow_to_owner(working_dir / kCoreCacheFile);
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
