// A parent for the process tests that can be killed: starts the program in its arguments from
// a thread that then ends, writes the child's pid into the file named first once that thread is
// gone, and waits to be killed.
//
//   pellix_process_host PID_FILE PROGRAM [ARGS...]
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process/process.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  pellix::platform::Command command{.program = argv[2]};
  for (int i = 3; i < argc; ++i) command.args.emplace_back(argv[i]);
  int pid = -1;
  std::atomic<long> tid{0};
  std::thread([&] {
    tid = ::syscall(SYS_gettid);
    auto child = pellix::platform::spawn(std::move(command));
    if (child) pid = child->pid();
    // Dropping the handle leaves the child running.
  }).join();
  if (pid < 0) return 1;
  // The thread's exit is complete (and a parent-death signal tied to it sent) once its task
  // entry is gone.
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(tid.load());
  while (std::filesystem::exists(task)) std::this_thread::yield();
  {
    std::ofstream out(std::string(argv[1]) + ".tmp");
    out << pid << "\n";
  }
  std::filesystem::rename(std::string(argv[1]) + ".tmp", argv[1]);
  for (;;) ::pause();
}
