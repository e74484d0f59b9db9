#pragma once
// The one way the program gives up when it cannot start: one line on standard error, then exit
// status 101.
//
// The process ends at once (std::_Exit): no destructor and no exit handler runs, because other
// threads (the task runtime's workers, GLib's) may still use the objects those would tear down.
// Everything written to the standard streams before is flushed first.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace pellix::platform {

inline constexpr int kFatalExitStatus = 101;

[[noreturn]] inline void fatal(std::string_view line) {
  std::fflush(nullptr);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(kFatalExitStatus);
}

}  // namespace pellix::platform
