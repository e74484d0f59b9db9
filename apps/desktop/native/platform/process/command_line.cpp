#include "platform/process/command_line.h"

namespace pellix::platform {

std::string windows_quote_argument(std::string_view arg) {
  const bool quoted = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  out.reserve(arg.size() + 2);
  if (quoted) out.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // 2n backslashes read back as n; one more escapes the quote itself.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote they must be doubled; without one they are literal.
  out.append(quoted ? 2 * backslashes : backslashes, '\\');
  if (quoted) out.push_back('"');
  return out;
}

std::string windows_command_line(std::string_view program, std::span<const std::string> args) {
  std::string line;
  line.push_back('"');
  line.append(program);
  line.push_back('"');
  for (const std::string& arg : args) {
    line.push_back(' ');
    line.append(windows_quote_argument(arg));
  }
  return line;
}

}  // namespace pellix::platform
