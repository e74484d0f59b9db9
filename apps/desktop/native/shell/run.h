#pragma once
// Start-up of the program.

namespace pellix::shell {

// Builds and runs the application; never returns (the process ends with the loop's exit code,
// or 101 when start-up fails).
[[noreturn]] void run();

}  // namespace pellix::shell
