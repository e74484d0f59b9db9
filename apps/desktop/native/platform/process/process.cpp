#include "platform/process/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

extern char** environ;

namespace pellix::platform {
namespace {

namespace fs = std::filesystem;

std::string error_text(int err) { return std::strerror(err); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps a descriptor clear of 0..2. When this process runs with a standard stream closed, a new
// descriptor can land there, and wiring it onto a child's stream would then collide with the
// child's own numbering.
Result<int> above_stdio(int fd) {
  if (fd >= 3) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  if (moved < 0) return fail(error_text(err));
  return moved;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

ExitStatus decode_status(int raw) {
  if (WIFSIGNALED(raw)) return ExitStatus{.code = 128 + WTERMSIG(raw), .signal = WTERMSIG(raw)};
  return ExitStatus{.code = WEXITSTATUS(raw), .signal = 0};
}

// Both ends of a pipe; what is left open here when it goes out of scope is closed.
struct PipeEnds {
  int read = -1;
  int write = -1;
  PipeEnds() = default;
  PipeEnds(const PipeEnds&) = delete;
  PipeEnds& operator=(const PipeEnds&) = delete;
  ~PipeEnds() {
    close_fd(read);
    close_fd(write);
  }
};

// Reads what is available on `fd` into `sink`, keeping its head; false at end of stream.
Result<bool> drain_once(int fd, std::string& sink) {
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      const std::size_t room = kCapturedHeadBytes - std::min(sink.size(), kCapturedHeadBytes);
      sink.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    return fail(error_text(errno));
  }
}

int open_pidfd(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return -1;
  auto lifted = above_stdio(static_cast<int>(fd));
  return lifted ? *lifted : -1;
}

// The one thread that starts children, for the life of the process (see the header: the parent-death
// signal follows the forking thread). Work handed to it runs in order.
class SpawnerThread {
 public:
  static SpawnerThread& instance() {
    // Leaked on purpose: the thread must outlive every static destructor.
    static SpawnerThread* spawner = new SpawnerThread();
    return *spawner;
  }

  template <class F>
  auto run(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (std::this_thread::get_id() == id_) return fn();
    std::packaged_task<R()> task(std::forward<F>(fn));
    std::future<R> done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      work_.emplace_back([&task] { task(); });
    }
    ready_.notify_one();
    return done.get();
  }

 private:
  SpawnerThread() {
    std::thread thread([this] {
      // See fork_exec: no signal handler may ever run on this thread.
      sigset_t all;
      sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      loop();
    });
    id_ = thread.get_id();
    thread.detach();
  }

  void loop() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !work_.empty(); });
        next = std::move(work_.front());
        work_.pop_front();
      }
      next();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
  std::thread::id id_;
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kStandins = {{
    {"schtasks.exe", "pellix-schtasks"},
    {"powershell.exe", "pellix-firewall"},
}};

}  // namespace

// ---- OutputFile ---------------------------------------------------------------------------------

Result<OutputFile> OutputFile::create(const fs::path& path) {
  // A log holds the destinations the user reached: this user's alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return fail(error_text(errno));
  auto lifted = above_stdio(fd);
  if (!lifted) return fail(lifted.error());
  return OutputFile(*lifted);
}

Result<OutputFile> OutputFile::duplicate() const {
  if (fd_ < 0) return fail(error_text(EBADF));
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return fail(error_text(errno));
  return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() { close_fd(fd_); }

// ---- Child --------------------------------------------------------------------------------------

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      lost_(std::exchange(other.lost_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    lost_ = std::exchange(other.lost_, false);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pidfd_);
  if (pid_ > 0 && !status_ && !lost_) {
    // Not ours to stop; but an unreaped child stays a zombie for the life of this process.
    const pid_t pid = pid_;
    try {
      std::thread([pid] {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the zombie stays until this process ends.
    }
  }
  pid_ = -1;
}

Result<std::optional<ExitStatus>> Child::reap(bool block) {
  if (status_) return status_;
  if (lost_ || pid_ <= 0) return fail(error_text(ECHILD));
  int raw = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = decode_status(raw);
      return status_;
    }
    if (r == 0) return std::optional<ExitStatus>{};
    if (errno == EINTR) continue;
    const int err = errno;
    // ECHILD: someone else reaped it (or SIGCHLD is ignored); its pid may already be reused.
    if (err == ECHILD) lost_ = true;
    return fail(error_text(err));
  }
}

Result<std::optional<ExitStatus>> Child::try_wait() { return reap(false); }

Result<ExitStatus> Child::wait() {
  auto r = reap(true);
  if (!r) return fail(r.error());
  return **r;
}

Status Child::terminate() {
  if (status_ || lost_ || pid_ <= 0) return {};
  // The child is not reaped yet, so its pid cannot have been reused: the signal reaches it or its
  // zombie, never a stranger; the same holds for the group it leads.
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return fail(error_text(errno));
  (void)::kill(-pid_, SIGKILL);  // no group left (or never made) is no failure
  return {};
}

Result<ExitStatus> Child::terminate_and_wait() {
  if (auto t = terminate(); !t) return fail(t.error());
  return wait();
}

Result<Output> Child::wait_with_output(const CancelSignal* cancel) {
  Output output;
  std::array<pollfd, 3> fds{};
  std::array<std::string*, 2> sinks{&output.standard_output, &output.standard_error};
  std::array<int*, 2> owned{&out_fd_, &err_fd_};
  // Once the child has ended by itself, what it started may still hold its streams: a cancel can
  // still come, and is then looked for between reads instead of through the descriptor, which
  // stays readable from the child's end on.
  bool child_ended = false;
  constexpr int kCancelLookMs = 100;
  for (;;) {
    nfds_t count = 0;
    std::array<int, 2> which{};
    for (int i = 0; i < 2; ++i) {
      if (*owned[i] >= 0) {
        fds[count] = pollfd{.fd = *owned[i], .events = POLLIN, .revents = 0};
        which[count++] = i;
      }
    }
    if (count == 0) break;
    // A cancelled child's streams may be held open by what it started; its end is enough then.
    // The descriptor turns readable when the child ends, and a cancel ends it.
    const nfds_t streams = count;
    const bool watch_end = cancel != nullptr && pidfd_ >= 0 && !child_ended;
    if (watch_end) fds[count++] = pollfd{.fd = pidfd_, .events = POLLIN, .revents = 0};
    const int timeout = cancel != nullptr && child_ended ? kCancelLookMs : -1;
    const int ready = ::poll(fds.data(), count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(error_text(errno));
    }
    if (watch_end && fds[streams].revents != 0) child_ended = true;
    if (child_ended && cancel->cancelled()) {
      // Still unreaped, so the group id is the child's own: what it started goes too.
      (void)::kill(-pid_, SIGKILL);
      close_fd(out_fd_);
      close_fd(err_fd_);
      break;
    }
    for (nfds_t k = 0; k < streams; ++k) {
      if (fds[k].revents == 0) continue;
      const int i = which[k];
      auto more = drain_once(*owned[i], *sinks[i]);
      if (!more) return fail(more.error());
      if (!*more) close_fd(*owned[i]);
    }
  }
  auto status = wait();
  if (!status) return fail(status.error());
  output.status = *status;
  return output;
}

// ---- spawning -----------------------------------------------------------------------------------

namespace {

// What the child does, with everything prepared beforehand: between its start and the exec only
// async-signal-safe calls are allowed, since other threads may have held any lock meanwhile.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* working_dir;  // nullptr: stay
  // Sources of the output streams: a descriptor to put in place, or -1 for the null device.
  int out_source;
  int err_source;
  pid_t parent;
  int report_fd;  // close-on-exec; receives errno when the exec does not happen
  bool private_files;
};

[[noreturn]] void child_fails(const ChildPlan& plan, int err) {
  ssize_t ignored = ::write(plan.report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Puts `source` (or the null device) at `target`.
void place(const ChildPlan& plan, int source, int target, int null_flags) {
  int fd = source;
  if (fd < 0) {
    fd = ::open("/dev/null", null_flags);
    if (fd < 0) child_fails(plan, errno);
  }
  if (fd != target) {
    if (::dup2(fd, target) < 0) child_fails(plan, errno);
    if (source < 0) ::close(fd);
  } else {
    // The descriptor is already in place; it only has to survive the exec.
    ::fcntl(fd, F_SETFD, 0);
  }
}

[[noreturn]] void exec_child(const ChildPlan& plan) {
  // Dies with this process: the signal fires when the starting thread ends, and that thread lives
  // as long as the process. A parent that ended before this line went unnoticed, so look.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(plan, errno);
  if (::getppid() != plan.parent) ::_exit(127);
  // A group of its own: terminating the child takes what it started along.
  (void)::setpgid(0, 0);

  // Straight to the kernel: a library's wrapper (a sanitizer's, say) would record the change in
  // memory this child still shares with the parent.
  struct {
    void* handler = nullptr;  // SIG_DFL
    unsigned long flags = 0;
    void* restorer = nullptr;
    unsigned long mask = 0;
  } defaults;
  for (int sig = 1; sig < NSIG; ++sig) (void)::syscall(SYS_rt_sigaction, sig, &defaults, nullptr, sizeof defaults.mask);
  const unsigned long none = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);

  place(plan, -1, 0, O_RDONLY);
  place(plan, plan.out_source, 1, O_WRONLY);
  place(plan, plan.err_source, 2, O_WRONLY);
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) child_fails(plan, errno);
  // The child has a file-system context of its own (no CLONE_FS): the mask changes for it alone.
  if (plan.private_files) (void)::umask(077);
  // Whatever else is open, close-on-exec or not (another library's), does not reach the program;
  // the report pipe stays open until the exec itself.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != plan.report_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  ::execve(plan.path, plan.argv, plan.envp);
  child_fails(plan, errno);
}

int child_entry(void* plan) { exec_child(*static_cast<const ChildPlan*>(plan)); }

// Starts the child on the spawner thread; its pid, or the errno that stopped it.
//
// The child shares this process's memory until its exec (as posix_spawn does it), so starting
// one costs the same however large this process has grown; this thread waits meanwhile. It runs
// on a stack of its own and keeps to async-signal-safe calls: other threads may hold any lock.
// Signals stay blocked on the spawner thread, so none of this process's handlers can run in the
// child before it has put every disposition back to the default.
Result<pid_t> fork_exec(ChildPlan plan) {
  return SpawnerThread::instance().run([&plan]() -> Result<pid_t> {
    constexpr std::size_t kChildStack = 256 * 1024;
    // One stack serves every start: they run one at a time, here.
    static void* const stack =
        ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return fail(error_text(ENOMEM));
#if defined(__SANITIZE_ADDRESS__)
    // The last child left its frames' guard marks on the shared stack; it never returned to clear them.
    __asan_unpoison_memory_region(stack, kChildStack);
#endif
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(error_text(errno));
    plan.report_fd = report[1];
    plan.parent = ::getpid();
    const pid_t pid =
        ::clone(&child_entry, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int fork_error = errno;
    ::close(report[1]);
    if (pid < 0) {
      ::close(report[0]);
      return fail(error_text(fork_error));
    }
    int child_error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n <= 0) return pid;  // the exec closed the pipe: the program runs
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return fail(error_text(child_error));
  });
}

}  // namespace

class ProcessSpawner {
 public:
  static Result<Child> spawn(Command command);

 private:
  // The descriptor a child's output stream is taken from (-1: the null device); for a pipe,
  // the parent keeps the read end.
  static Result<int> source(Stdio& stdio, PipeEnds& pipe_ends) {
    if (std::holds_alternative<Stdio::Null>(stdio.target_)) return -1;
    if (std::holds_alternative<Stdio::Pipe>(stdio.target_)) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return fail(error_text(errno));
      auto read_end = above_stdio(ends[0]);
      auto write_end = above_stdio(ends[1]);
      if (read_end) pipe_ends.read = *read_end;
      if (write_end) pipe_ends.write = *write_end;
      if (!read_end) return fail(read_end.error());
      if (!write_end) return fail(write_end.error());
      return pipe_ends.write;
    }
    const int fd = std::get<OutputFile>(stdio.target_).fd_;
    if (fd < 0) return fail(error_text(EBADF));
    return fd;
  }
};

Result<Child> ProcessSpawner::spawn(Command command) {
  if (command.program.empty()) return fail(error_text(ENOENT));
  if (has_nul(command.program)) return fail(error_text(EINVAL));
  for (const auto& arg : command.args) {
    if (has_nul(arg)) return fail(error_text(EINVAL));
  }
  for (const auto& [name, value] : command.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return fail(error_text(EINVAL));
    }
  }
  if (command.working_dir && has_nul(command.working_dir->native())) return fail(error_text(EINVAL));

  auto program = find_program(command.program);
  if (!program) return fail(program.error());
  const std::string path = program->string();

  std::vector<std::string> env_storage;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& extra : command.env) replaced = replaced || extra.first == name;
    if (!replaced) env_storage.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env) env_storage.push_back(name + "=" + value);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& arg : command.args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  PipeEnds out_pipe;
  PipeEnds err_pipe;
  auto out_source = source(command.standard_output, out_pipe);
  if (!out_source) return fail(out_source.error());
  auto err_source = source(command.standard_error, err_pipe);
  if (!err_source) return fail(err_source.error());

  // The program path is already absolute, so entering the folder cannot change which program runs.
  const std::string working_dir = command.working_dir ? command.working_dir->string() : std::string();
  auto pid = fork_exec(ChildPlan{.path = path.c_str(),
                                 .argv = argv.data(),
                                 .envp = envp.data(),
                                 .working_dir = command.working_dir ? working_dir.c_str() : nullptr,
                                 .out_source = *out_source,
                                 .err_source = *err_source,
                                 .parent = 0,
                                 .report_fd = -1,
                                 .private_files = command.private_files});
  if (!pid) return fail(pid.error());

  // The child holds its own copies now; the parent's write ends must go, or the pipes never end.
  close_fd(out_pipe.write);
  close_fd(err_pipe.write);
  // `command` and the OutputFiles in it close the parent's file descriptors on return.
  return Child(*pid, open_pidfd(*pid), std::exchange(out_pipe.read, -1), std::exchange(err_pipe.read, -1));
}

Result<Child> spawn(Command command) { return ProcessSpawner::spawn(std::move(command)); }

Result<Output> run_captured(Command command, CancelSignal* cancel) {
  command.standard_output = Stdio::pipe();
  command.standard_error = Stdio::pipe();
  auto child = spawn(std::move(command));
  if (!child) return fail(child.error());
  if (cancel == nullptr) return child->wait_with_output();
  const CancelSignal::Attachment attached = cancel->attach(*child);
  return child->wait_with_output(cancel);
}

// ---- cancelling ---------------------------------------------------------------------------------

CancelSignal::~CancelSignal() {
  for (auto& [id, target] : targets_) {
    if (target.pidfd >= 0) ::close(target.pidfd);
  }
}

// Only the child itself: its group is killed by the thread that reaps it, before the reap, when
// the group id cannot belong to anyone else yet.
void CancelSignal::kill_target(const Target& target) {
  if (target.pidfd >= 0) (void)::syscall(SYS_pidfd_send_signal, target.pidfd, SIGKILL, nullptr, 0);
}

void CancelSignal::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      cancelled_ = true;
      for (const auto& [id, target] : targets_) kill_target(target);
    }
  }
  wake_.notify_all();
}

bool CancelSignal::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool CancelSignal::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, duration, [this] { return cancelled_; });
}

CancelSignal::Attachment CancelSignal::attach(const Child& child) {
  Target target{.pidfd = -1};
  if (child.pidfd_ >= 0) target.pidfd = ::fcntl(child.pidfd_, F_DUPFD_CLOEXEC, 3);
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  if (cancelled_) {
    // The caller owns the child, unreaped: its pid is safe to use here. (Without a process
    // descriptor, a later cancel cannot reach it safely from another thread, and does not.)
    (void)::kill(child.pid_, SIGKILL);
  }
  targets_.emplace(id, target);
  return Attachment(this, id);
}

CancelSignal::Attachment::Attachment(Attachment&& other) noexcept
    : signal_(std::exchange(other.signal_, nullptr)), id_(other.id_) {}

CancelSignal::Attachment::~Attachment() {
  if (signal_ == nullptr) return;
  std::lock_guard lock(signal_->mutex_);
  const auto found = signal_->targets_.find(id_);
  if (found == signal_->targets_.end()) return;
  if (found->second.pidfd >= 0) ::close(found->second.pidfd);
  signal_->targets_.erase(found);
}

// ---- lookup -------------------------------------------------------------------------------------

std::string_view standin_program_name(std::string_view name) {
  for (const auto& [windows, standin] : kStandins) {
    if (name == windows) return standin;
  }
  return name;
}

Result<fs::path> find_program(std::string_view name) {
  if (name.empty() || has_nul(name)) return fail(error_text(ENOENT));
  std::error_code ec;
  if (name.find('/') != std::string_view::npos) {
    auto absolute = fs::absolute(fs::path(name), ec);
    if (ec) return fail(ec.message());
    return absolute;
  }
  const std::string_view file = standin_program_name(name);
  if (auto exe = current_exe()) {
    const fs::path candidate = exe->parent_path() / file;
    if (is_executable_file(candidate)) return candidate;
  }
  const char* path_var = std::getenv("PATH");
  const std::string_view dirs = path_var != nullptr ? path_var : "";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    const std::string_view dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / file;
      if (is_executable_file(candidate)) {
        auto absolute = fs::absolute(candidate, ec);
        if (ec) return fail(ec.message());
        return absolute;
      }
    }
    start = end + 1;
  }
  return fail(error_text(ENOENT));
}

Result<fs::path> current_exe() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return path;
}

}  // namespace pellix::platform
