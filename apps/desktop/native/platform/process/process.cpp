#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

ExitStatus decode_status(int raw) {
  if (WIFSIGNALED(raw)) return ExitStatus{.code = 128 + WTERMSIG(raw), .signal = WTERMSIG(raw)};
  return ExitStatus{.code = WEXITSTATUS(raw), .signal = 0};
}

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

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

// Reads what is available on `fd` into `sink`; false at end of stream.
Result<bool> drain_once(int fd, std::string& sink) {
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      sink.append(buffer.data(), static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    return fail(error_text(errno));
  }
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kStandins = {{
    {"schtasks.exe", "pellix-schtasks"},
    {"powershell.exe", "pellix-firewall"},
}};

}  // namespace

// ---- OutputFile ---------------------------------------------------------------------------------

Result<OutputFile> OutputFile::create(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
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
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      lost_(std::exchange(other.lost_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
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
  // zombie, never a stranger.
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return fail(error_text(errno));
  return {};
}

Result<ExitStatus> Child::terminate_and_wait() {
  if (auto t = terminate(); !t) return fail(t.error());
  return wait();
}

Result<Output> Child::wait_with_output() {
  Output output;
  std::array<pollfd, 2> fds{};
  std::array<std::string*, 2> sinks{&output.standard_output, &output.standard_error};
  std::array<int*, 2> owned{&out_fd_, &err_fd_};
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
    const int ready = ::poll(fds.data(), count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(error_text(errno));
    }
    for (nfds_t k = 0; k < count; ++k) {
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

class ProcessSpawner {
 public:
  static Result<Child> spawn(Command command);

 private:
  // Wires one of the child's output streams; for a pipe, returns the parent's read end.
  static Status wire(Stdio& stdio, int target, posix_spawn_file_actions_t* actions, PipeEnds& pipe_ends) {
    if (std::holds_alternative<Stdio::Null>(stdio.target_)) {
      const int r = ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
      if (r != 0) return fail(error_text(r));
      return {};
    }
    if (std::holds_alternative<Stdio::Pipe>(stdio.target_)) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return fail(error_text(errno));
      auto read_end = above_stdio(ends[0]);
      auto write_end = above_stdio(ends[1]);
      if (read_end) pipe_ends.read = *read_end;
      if (write_end) pipe_ends.write = *write_end;
      if (!read_end) return fail(read_end.error());
      if (!write_end) return fail(write_end.error());
      const int r = ::posix_spawn_file_actions_adddup2(actions, pipe_ends.write, target);
      if (r != 0) return fail(error_text(r));
      return {};
    }
    const int fd = std::get<OutputFile>(stdio.target_).fd_;
    if (fd < 0) return fail(error_text(EBADF));
    const int r = ::posix_spawn_file_actions_adddup2(actions, fd, target);
    if (r != 0) return fail(error_text(r));
    return {};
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

  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return fail(error_text(ENOMEM));

  int r = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (r != 0) return fail(error_text(r));
  PipeEnds out_pipe;
  PipeEnds err_pipe;
  if (auto w = wire(command.standard_output, 1, actions.get(), out_pipe); !w) return fail(w.error());
  if (auto w = wire(command.standard_error, 2, actions.get(), err_pipe); !w) return fail(w.error());
  if (command.working_dir) {
    // The program path is already absolute, so entering the folder cannot change which program runs.
    r = ::posix_spawn_file_actions_addchdir_np(actions.get(), command.working_dir->c_str());
    if (r != 0) return fail(error_text(r));
  }
  r = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (r != 0) return fail(error_text(r));

  sigset_t empty_mask;
  sigset_t all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  if ((r = ::posix_spawnattr_setsigmask(attr.get(), &empty_mask)) != 0 ||
      (r = ::posix_spawnattr_setsigdefault(attr.get(), &all_signals)) != 0 ||
      (r = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) != 0) {
    return fail(error_text(r));
  }

  pid_t pid = -1;
  r = ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (r != 0) return fail(error_text(r));

  // The child holds its own copies now; the parent's write ends must go, or the pipes never end.
  close_fd(out_pipe.write);
  close_fd(err_pipe.write);
  // `command` and the OutputFiles in it close the parent's file descriptors on return.
  return Child(pid, std::exchange(out_pipe.read, -1), std::exchange(err_pipe.read, -1));
}

Result<Child> spawn(Command command) { return ProcessSpawner::spawn(std::move(command)); }

Result<Output> run_captured(Command command) {
  command.standard_output = Stdio::pipe();
  command.standard_error = Stdio::pipe();
  auto child = spawn(std::move(command));
  if (!child) return fail(child.error());
  return child->wait_with_output();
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
