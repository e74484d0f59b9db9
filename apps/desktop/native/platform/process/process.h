#pragma once
// Child processes the way the program's callers know them from Windows: a program and an argument
// vector (never a command line, never a shell), a working directory, extra environment variables,
// standard input empty, standard output and error each captured through a pipe, sent to the null
// device, or written into a file; asking without waiting whether a child ended, waiting, and
// terminating. Linux form: a vfork-style clone and exec from one long-lived thread of this
// process.
//
// No child outlives this process: each gets the parent-death signal SIGKILL, set between its
// start and its exec. The kernel sends that signal when the *thread* that started the child
// ends, not the process, and commands run on pool threads that come and go; so every child is
// started on one spawner thread that lives until the process ends. Each child also leads a process group of its own,
// and terminating it kills that group, so helpers it started go with it.
//
// Errors are the system's own text (strerror), standing alone, as the callers pass it on.
//
// Exit status: a normal exit gives its code (0 to 255). A child ended by a signal gives
// 128 + the signal number (the shell's convention, e.g. 137 after terminate(), which sends
// SIGKILL) and also names the signal in `ExitStatus::signal`. Linux cannot make a killed process
// exit with a chosen code, so "terminate with exit code 1" reads back as 137.
//
// File descriptors: everything this service opens is close-on-exec, and a child gets exactly its
// three standard streams; every other descriptor of the parent is closed in the child, including
// ones other libraries opened without close-on-exec. Signal dispositions and the signal mask are
// reset to the defaults in the child, so a parent that ignores SIGPIPE does not pass that on.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace pellix::platform {

// The Windows creation flag CREATE_NO_WINDOW. Creation flags are accepted and ignored: no child
// of this program has a console window to hide on Linux.
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

// A file opened for writing a child's output. Moving it into `Stdio::file` hands it to the child;
// the parent's copy is closed once the child has started (or failed to start).
class OutputFile {
 public:
  // Creates the file or truncates an existing one (a new one readable by this user alone), write-only. A
  // symbolic link at the path is never followed: the call fails instead.
  static Result<OutputFile> create(const std::filesystem::path& path);
  // A second descriptor for the same open file: both share one file offset, so writes through
  // either land one after the other without overwriting (the "file and its duplicate" pairing).
  Result<OutputFile> duplicate() const;

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  friend class ProcessSpawner;
};

// Where a child's standard output or standard error goes.
class Stdio {
 public:
  static Stdio null() { return Stdio(Null{}); }
  static Stdio pipe() { return Stdio(Pipe{}); }
  static Stdio file(OutputFile file) { return Stdio(std::move(file)); }

 private:
  struct Null {};
  struct Pipe {};
  using Target = std::variant<Null, Pipe, OutputFile>;
  explicit Stdio(Target target) : target_(std::move(target)) {}
  Target target_;
  friend class ProcessSpawner;
};

struct Command {
  // A path (with a "/"; a relative one is taken against this process's current directory, not the
  // child's working directory) or a bare name found by `find_program`.
  std::string program;
  // The arguments after the program name, each passed to the child exactly as given.
  std::vector<std::string> args;
  // The child's working directory; unset: this process's own.
  std::optional<std::filesystem::path> working_dir;
  // Added to the environment inherited from this process, replacing variables of the same name.
  // The environment is read at the time of the spawn.
  std::vector<std::pair<std::string, std::string>> env;
  // Standard input is always the null device.
  Stdio standard_output = Stdio::null();
  Stdio standard_error = Stdio::null();
  std::uint32_t creation_flags = 0;
  // Files and folders the child creates are its user's alone (file mode creation mask 077), in
  // place of the mask this process has. For children that write into the data folder.
  bool private_files = false;
};

struct ExitStatus {
  // The exit code, or 128 + the signal number for a child ended by a signal.
  std::int32_t code = 0;
  // The signal that ended the child; 0 after a normal exit.
  int signal = 0;

  bool success() const { return code == 0 && signal == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// How much of each captured stream is kept: the head, up to this many bytes. The rest is read
// and dropped, so a child that prints without end neither stalls nor grows this process.
inline constexpr std::size_t kCapturedHeadBytes = std::size_t{1} << 20;

struct Output {
  ExitStatus status;
  // Bytes as written, cut after kCapturedHeadBytes; empty when that stream was not a pipe.
  std::string standard_output;
  std::string standard_error;
};

class Child;

// A one-way switch that cuts blocking child work short from another thread: once cancelled it
// stays so, ends (SIGKILL, with its process group) every child attached to it, and wakes every
// wait on it. The kill goes through the child's process descriptor, so it can never reach a
// stranger that reuses the pid after the child has been reaped. Thread-safe.
class CancelSignal {
 public:
  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;
  ~CancelSignal();

  void cancel();
  bool cancelled() const;
  // Sleeps for `duration`, or less when cancelled; true when cancelled.
  bool sleep_for(std::chrono::milliseconds duration);

  // While it lives, cancel() ends the child; attaching to a signal already cancelled ends it at once.
  class Attachment {
   public:
    Attachment(Attachment&& other) noexcept;
    Attachment& operator=(Attachment&&) = delete;
    Attachment(const Attachment&) = delete;
    ~Attachment();

   private:
    Attachment(CancelSignal* signal, std::uint64_t id) : signal_(signal), id_(id) {}
    CancelSignal* signal_;
    std::uint64_t id_;
    friend class CancelSignal;
  };
  Attachment attach(const Child& child);

 private:
  struct Target {
    int pidfd;  // a duplicate owned here; -1 when the system gives none
  };
  static void kill_target(const Target& target);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Target> targets_;
};

// A started child. Movable, not copyable, not for use by several threads at once (callers keep it
// under their own lock).
//
// Dropping a Child closes its pipes but never terminates the process. A child still running at
// that point is reaped in the background when it ends, so it leaves no zombie behind.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const { return pid_; }

  // Without blocking: nullopt while the child runs, its status once it has ended (the same status
  // on every later call), an error when the question cannot be answered (the child is then lost:
  // terminate() does nothing and wait() fails).
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends. Captured output not yet read stays in its pipe; a child that
  // fills a pipe blocks, so use wait_with_output when something is captured.
  Result<ExitStatus> wait();
  // Sends SIGKILL to the child and its process group. A child that has already ended counts as
  // terminated (success).
  Status terminate();
  // terminate() then wait(): the callers' "terminate with exit code 1 and wait".
  Result<ExitStatus> terminate_and_wait();
  // Reads the captured streams to their end, both at once so that neither pipe can fill up and
  // stall the child, then waits. A stream that was not a pipe reads as empty; each keeps its
  // head (kCapturedHeadBytes). The streams end when every holder has closed them: a grandchild
  // that inherited them keeps this waiting, except once `cancel` has fired and the child has
  // ended, when reading stops there.
  Result<Output> wait_with_output(const CancelSignal* cancel = nullptr);

 private:
  Child(int pid, int pidfd, int out_fd, int err_fd) : pid_(pid), pidfd_(pidfd), out_fd_(out_fd), err_fd_(err_fd) {}
  void release();
  Result<std::optional<ExitStatus>> reap(bool block);

  int pid_ = -1;
  int pidfd_ = -1;  // the process descriptor; -1 when the system gives none
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<ExitStatus> status_;
  bool lost_ = false;
  friend class ProcessSpawner;
  friend class CancelSignal;
};

// Starts a child. Fails with the system's text when the program cannot be found or started, or
// the working directory cannot be entered.
Result<Child> spawn(Command command);

// Starts the child with both streams captured and waits for it: the one-shot tool runs. With
// `cancel`, the child is attached to it: a cancel ends the child and this returns its output
// so far with the kill's status (callers look at cancel->cancelled() first).
Result<Output> run_captured(Command command, CancelSignal* cancel = nullptr);

// Finds a program the way Windows finds one named without a path: the folder of the running
// executable first, then each folder of PATH (empty entries skipped), taking the first regular,
// executable file (PATH unset: the executable's folder alone). A name with a "/" is a path and is
// only made absolute. The Windows names of the
// tools this program runs are first mapped to their Linux stand-ins (`standin_program_name`).
Result<std::filesystem::path> find_program(std::string_view name);

// The one mapping table from Windows program names to the stand-ins installed beside the program:
//   "schtasks.exe"   -> "pellix-schtasks"
//   "powershell.exe" -> "pellix-firewall"
// Names match exactly; any other name is returned unchanged (no ".exe" is stripped).
std::string_view standin_program_name(std::string_view name);

// The full path of the running executable.
Result<std::filesystem::path> current_exe();

}  // namespace pellix::platform
