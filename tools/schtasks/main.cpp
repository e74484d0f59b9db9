#include <cstdio>
#include <string>
#include <vector>

#include "schtasks.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto outcome = pellix::schtasks::run(args, pellix::schtasks::autostart_dir_from_environment());
  std::fwrite(outcome.standard_output.data(), 1, outcome.standard_output.size(), stdout);
  std::fwrite(outcome.standard_error.data(), 1, outcome.standard_error.size(), stderr);
  return std::fflush(stdout) == 0 ? outcome.exit_code : 1;
}
