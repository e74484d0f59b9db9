#pragma once
// Windows command lines. A Windows child receives one command-line string, not an argument
// vector; the C run time splits it back into argv. These functions form that string so that the
// split gives back exactly the arguments given. This program's Linux build passes argument vectors
// directly (fork and exec) and does not need them.
#include <span>
#include <string>
#include <string_view>

namespace pellix::platform {

// One argument in the form the C run time splits back to exactly `arg`:
// - left as it is unless it is empty or holds a space or a tab, in which case it is enclosed in
//   double quotes;
// - a double quote inside becomes backslash and quote, and the backslashes right before it are
//   doubled (they would otherwise escape each other and the quote);
// - backslashes at the end of a quoted argument are doubled too, so they do not escape the
//   closing quote;
// - every other backslash stays single: the run time reads backslashes literally unless a
//   double quote follows them.
std::string windows_quote_argument(std::string_view arg);

// The whole command line: the program, then each argument quoted as above, separated by one
// space. The program name is split by a simpler rule (no backslash escapes; a double quote only
// opens or closes a quoted part), so it is always enclosed in double quotes; a Windows file name
// cannot hold a double quote.
std::string windows_command_line(std::string_view program, std::span<const std::string> args);

}  // namespace pellix::platform
