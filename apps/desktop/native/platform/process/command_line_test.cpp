#include "platform/process/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellix::platform {
namespace {

// How the C run time (2008 and later) splits a command line into argv, written out here as the
// reference the quoting must satisfy: the program name runs to the next space or tab, or from an
// opening quote to the next quote, with no escapes; then white space outside quotes separates
// arguments; 2n backslashes before a quote give n backslashes and the quote opens or closes a
// quoted part (inside one, a doubled quote gives a literal quote); 2n+1 backslashes before a
// quote give n backslashes and a literal quote; other backslashes are literal.
std::vector<std::string> crt_split(std::string_view line) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program.push_back(line[i++]);
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program.push_back(line[i++]);
  }
  argv.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool in_quotes = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!in_quotes && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        in_quotes = !in_quotes;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    argv.push_back(arg);
  }
  return argv;
}

TEST(WindowsQuoting, EachArgumentInItsQuotedForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"/TN", "/TN"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(C:\dir\file)", R"(C:\dir\file)"},   // backslashes not before a quote stay single
      {R"(C:\dir\)", R"(C:\dir\)"},           // unquoted: a trailing backslash is literal
      {R"(C:\my dir\)", R"("C:\my dir\\")"},  // quoted: it would escape the closing quote
      {R"(C:\my dir\\)", R"("C:\my dir\\\\")"},
      {"\"C:\\Pellix\\pellix.exe\"", R"(\"C:\Pellix\pellix.exe\")"},
      {"\"C:\\Program Files\\Pellix\\pellix.exe\"", R"("\"C:\Program Files\Pellix\pellix.exe\"")"},
      {"\"C:\\程序 文件\\pellix.exe\"", R"("\"C:\程序 文件\pellix.exe\"")"},
      {"new\nline", "new\nline"},  // only space and tab separate arguments
  };
  for (const auto& [arg, quoted] : cases) {
    EXPECT_EQ(windows_quote_argument(arg), quoted) << arg;
  }
}

// Whatever the arguments, the run time's split of the line gives back the program and every
// argument exactly.
TEST(WindowsQuoting, TheRunTimeSplitsTheLineBackIntoTheSameArguments) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {""},
      {"", "", ""},
      {"/Create", "/TN", "Pellix", "/SC", "ONLOGON", "/RL", "HIGHEST", "/F", "/TR",
       "\"C:\\Program Files\\Pellix\\pellix.exe\""},
      {"\\", "\\\\", "\"", "\"\"", "\\\"", " \\", "\\ ", "a\\\\\\\"b\\\\", "\t", " "},
      {"quote\" in the middle", "end with quote\"", "\"start", "back\\slash at end\\"},
      {"ünïcödé", "路径 带空格", "emoji 🙂\\"},
  };
  const std::string program = R"(C:\Windows\System32\schtasks.exe)";
  for (const auto& args : lists) {
    std::vector<std::string> expected{program};
    expected.insert(expected.end(), args.begin(), args.end());
    const std::string line = windows_command_line(program, args);
    EXPECT_EQ(crt_split(line), expected) << line;
  }
}

TEST(WindowsQuoting, ProgramNameIsAlwaysQuoted) {
  EXPECT_EQ(windows_command_line(R"(C:\Program Files\Pellix\pellix.exe)", {}),
            R"("C:\Program Files\Pellix\pellix.exe")");
  const std::vector<std::string> args = {"a b", "c"};
  EXPECT_EQ(windows_command_line("schtasks.exe", args), R"("schtasks.exe" "a b" c)");
}

}  // namespace
}  // namespace pellix::platform
