#include "platform/files/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace pellix::platform::files {
namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace

Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // unlink never follows a link and refuses a folder (EISDIR), which must stay as it is.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
  // O_EXCL fails on any entry at the name, a dangling link included, so nothing planted after
  // the unlink is opened; O_NOFOLLOW says the same for the link case on its own.
  // Readable by this user alone: the program's files hold line credentials, tokens and
  // destinations. A caller that needs more (a program) widens it afterwards.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                        0600);
  if (fd < 0) return fail(errno_text(errno));
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return fail(errno_text(error));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // Network and quota-limited file systems may report a failed write only here.
  if (::close(fd) != 0 && errno != EINTR) return fail(errno_text(errno));
  return {};
}

Status delete_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
  return {};
}

}  // namespace pellix::platform::files
