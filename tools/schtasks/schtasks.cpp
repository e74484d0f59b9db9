#include "schtasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/utf8.h"

namespace pellix::schtasks {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage = R"(Type "SCHTASKS /?" for usage.)";

Outcome failure(const std::string& line) { return Outcome{1, "", "ERROR: " + line + "\n"}; }
Outcome invalid_syntax() { return failure("Invalid syntax. " + std::string(kUsage)); }
Outcome invalid_argument(std::string_view arg) {
  return failure("Invalid argument/option - '" + std::string(arg) + "'. " + std::string(kUsage));
}
Outcome not_found() { return failure("The system cannot find the file specified."); }
Outcome bad_name() { return failure("The filename, directory name, or volume label syntax is incorrect."); }
Outcome system_error(const std::error_code& ec) { return failure(ec.message() + "."); }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool has_control(std::string_view s, std::string_view allowed = {}) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 || b == 0x7F) && allowed.find(c) == std::string_view::npos) return true;
  }
  return false;
}

// A task name becomes one file name in the autostart folder: nothing that could leave it, no
// folders (Task Scheduler's "\Folder\Task" form), nothing a key file cannot hold.
bool valid_task_name(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos && !has_control(name) &&
         platform::utf8::is_valid(name);
}

// The key-file format's string escapes, applied last.
std::string escape_value(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Leading white space of a value is dropped by readers unless escaped.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out.push_back(s[i]);
    }
  }
  return out;
}

std::string desktop_entry(std::string_view name, std::string_view program, std::string_view run_level) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.5\n";
  text += "Name=" + escape_value(name) + "\n";
  text += "Exec=" + desktop_exec_argument(program) + "\n";
  text += "X-Pellix-RunLevel=" + std::string(run_level) + "\n";
  return text;
}

// Writes `bytes` to a fresh file beside `target` and renames it over `target`: readers never see
// a half-written entry, and whatever stood at `target` (a symbolic link among them) is replaced,
// never written through.
std::error_code replace_file(const fs::path& target, std::string_view bytes) {
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  std::size_t done = 0;
  while (!ec && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (errno != EINTR) ec = {errno, std::generic_category()};
  }
  // An autostart entry is as readable as any other desktop file.
  if (!ec && ::fchmod(fd, 0644) != 0) ec = {errno, std::generic_category()};
  if (!ec && ::fsync(fd) != 0) ec = {errno, std::generic_category()};
  if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
  if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = {errno, std::generic_category()};
  if (ec) ::unlink(temp.c_str());
  return ec;
}

// A task exists when its entry is a file (a link to one counts: the session follows it).
bool task_file_exists(const fs::path& entry) {
  std::error_code ec;
  return fs::is_regular_file(entry, ec);
}

struct Options {
  std::optional<std::string> name, schedule, run_level, action;
  bool force = false;
};

}  // namespace

std::string desktop_exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return escape_value(quoted);
}

fs::path autostart_dir_from_environment() {
  const auto absolute = [](const char* value) -> std::optional<fs::path> {
    if (value == nullptr || *value == '\0' || value[0] != '/') return std::nullopt;
    return fs::path(value);
  };
  if (auto config = absolute(std::getenv("XDG_CONFIG_HOME"))) return *config / "autostart";
  if (auto home = absolute(std::getenv("HOME"))) return *home / ".config" / "autostart";
  return {};
}

Outcome run(std::span<const std::string> args, const fs::path& autostart_dir) {
  if (args.empty()) return invalid_syntax();
  const std::string operation = upper(args[0]);
  std::vector<std::string_view> allowed;
  if (operation == "/QUERY") allowed = {"/TN"};
  else if (operation == "/CREATE") allowed = {"/TN", "/SC", "/RL", "/TR", "/F"};
  else if (operation == "/DELETE") allowed = {"/TN", "/F"};
  else return invalid_argument(args[0]);

  Options options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string option = upper(args[i]);
    if (std::ranges::find(allowed, option) == allowed.end()) return invalid_argument(args[i]);
    if (option == "/F") {
      if (options.force) return invalid_syntax();
      options.force = true;
      continue;
    }
    std::optional<std::string>& slot = option == "/TN"   ? options.name
                                       : option == "/SC" ? options.schedule
                                       : option == "/RL" ? options.run_level
                                                         : options.action;
    if (slot || i + 1 >= args.size()) return invalid_syntax();
    slot = args[++i];
  }
  if (!options.name) return invalid_syntax();
  if (!valid_task_name(*options.name)) return bad_name();
  if (autostart_dir.empty()) return failure("The system cannot find the path specified.");
  const fs::path entry = autostart_dir / (*options.name + ".desktop");
  const std::string quoted_name = "\"" + *options.name + "\"";

  if (operation == "/QUERY") {
    if (!task_file_exists(entry)) return not_found();
    std::string table = "\nFolder: \\\n";
    table += "TaskName                                 Next Run Time          Status\n";
    table += "======================================== ====================== ===============\n";
    std::string row = *options.name;
    if (row.size() < 40) row.append(40 - row.size(), ' ');
    table += row + " N/A                    Ready\n";
    return Outcome{0, table, ""};
  }

  if (operation == "/DELETE") {
    if (!task_file_exists(entry)) return not_found();
    std::error_code ec;
    fs::remove(entry, ec);
    if (ec) return system_error(ec);
    return Outcome{0, "SUCCESS: The scheduled task " + quoted_name + " was successfully deleted.\n", ""};
  }

  // /CREATE
  if (!options.schedule || !options.action) return invalid_syntax();
  if (upper(*options.schedule) != "ONLOGON") return invalid_argument(*options.schedule);
  const std::string run_level = options.run_level ? upper(*options.run_level) : "LIMITED";
  if (run_level != "LIMITED" && run_level != "HIGHEST") return invalid_argument(options.run_level.value_or(run_level));
  std::string_view program = *options.action;
  if (program.size() >= 2 && program.front() == '"' && program.back() == '"') {
    program = program.substr(1, program.size() - 2);
  }
  // The entry is a UTF-8 key file; newline, tab and return have escapes there, other controls none.
  if (program.empty() || has_control(program, "\n\t\r") || !platform::utf8::is_valid(program)) {
    return invalid_argument(*options.action);
  }
  std::error_code ec;
  if (!options.force && fs::exists(fs::symlink_status(entry, ec))) {
    return failure("Cannot create a file when that file already exists.");
  }
  fs::create_directories(autostart_dir, ec);
  if (ec) return system_error(ec);
  if (auto written = replace_file(entry, desktop_entry(*options.name, program, run_level))) {
    return system_error(written);
  }
  return Outcome{0, "SUCCESS: The scheduled task " + quoted_name + " has successfully been created.\n", ""};
}

}  // namespace pellix::schtasks
