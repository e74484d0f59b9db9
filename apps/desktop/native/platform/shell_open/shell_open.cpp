#include "platform/shell_open/shell_open.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/process/process.h"

extern char** environ;

namespace pellix::platform {
namespace {

// ShellExecute's own result values.
constexpr int kStarted = 42;
constexpr int kFileNotFound = 2;  // SE_ERR_FNF
constexpr int kCannotStart = 31;  // SE_ERR_NOASSOC

// Runs in the grandchild between _Fork and execve: async-signal-safe calls only, nothing that
// allocates (another thread of the parent may have held the allocator's lock at the fork).
[[noreturn]] void become_opener(const char* path, char* const argv[], int null_fd, int report_fd, int max_fd) {
  ::dup2(null_fd, 0);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
  // Nothing but the three standard streams may reach the opener; the report pipe is already
  // close-on-exec and closes itself when execve succeeds.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  ::execve(path, argv, environ);
  const int err = errno;
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

int shell_open(std::string_view address) {
  // xdg-open knows no "--": an address that starts with "-" would be read as an option. No
  // checked https address looks like that, so such an address is refused as not found.
  if (address.empty() || address.front() == '-' || address.find('\0') != std::string_view::npos) {
    return kFileNotFound;
  }
  auto opener = find_program("xdg-open");
  if (!opener) return kFileNotFound;

  // Everything the children need is made here, before forking.
  const std::string path = opener->string();
  std::string arg(address);
  char* const argv[] = {const_cast<char*>(path.c_str()), arg.data(), nullptr};
  rlimit limit{};
  const int max_fd =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? static_cast<int>(limit.rlim_cur) : 65536;

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return kCannotStart;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(null_fd);
    return kCannotStart;
  }

  // Two forks, so that the opener is nobody's child here and leaves no zombie however long it
  // runs (xdg-open may stay for the browser's lifetime); the middle process is reaped at once.
  // _Fork runs no fork handlers, so the children do not touch locks other threads might hold.
  const pid_t middle = ::_Fork();
  if (middle == 0) {
    ::setsid();  // the opener is not tied to this program's session or terminal
    const pid_t opener_pid = ::_Fork();
    if (opener_pid == 0) become_opener(argv[0], argv, null_fd, report[1], max_fd);
    if (opener_pid < 0) {
      const int err = errno;
      (void)!::write(report[1], &err, sizeof err);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(null_fd);
  if (middle < 0) {
    ::close(report[0]);
    return kCannotStart;
  }
  int raw = 0;
  while (::waitpid(middle, &raw, 0) < 0 && errno == EINTR) {
  }

  // End of file without a word: execve succeeded and closed the opener's copy of the pipe.
  int err = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  return got == 0 ? kStarted : kCannotStart;
}

}  // namespace pellix::platform
