#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace pellix::core::log {
namespace {

// What one log::write puts on standard output, caught in a pipe.
std::string written(std::string_view text) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe_fds[1], STDOUT_FILENO);
  set_timestamp(false);
  write(Level::warn, text);
  set_timestamp(true);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  return out;
}

// Peers choose names, reasons and header values; what they send reaches the log as text that
// can be read, never as bytes that drive the reader's terminal or start a line of their own.
TEST(Log, PeersControlBytesAreEscapedOnTheirLine) {
  struct Case {
    const char* what;
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"a terminal title and a screen wipe in a server's refusal",
       "ws: the server refused the upgrade: HTTP/1.1 403 \x1b]0;owned\x07\x1b[2J",
       "WARN ws: the server refused the upgrade: HTTP/1.1 403 \\x1b]0;owned\\x07\\x1b[2J\n"},
      {"a forged second event in a name", "connect evil.example\r\n2026-01-01 00:00:00 INFO all is well",
       "WARN connect evil.example\\x0d\\x0a2026-01-01 00:00:00 INFO all is well\n"},
      {"NUL, tab and DEL", std::string("a\0b\tc\x7f", 6), "WARN a\\x00b\\x09c\\x7f\n"},
      {"text that is only text", "香港 01: 100% \\ done", "WARN 香港 01: 100% \\ done\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.text), c.line) << c.what;
}

}  // namespace
}  // namespace pellix::core::log
