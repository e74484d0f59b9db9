#include "platform/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace pellix::platform::files {
namespace {

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDir = 0700;

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace

Status write_new_file(const std::filesystem::path& path, std::string_view bytes, Flush flush) {
  // unlink never follows a link and refuses a folder (EISDIR), which must stay as it is.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
  // O_EXCL fails on any entry at the name, a dangling link included, so nothing planted after
  // the unlink is opened; O_NOFOLLOW says the same for the link case on its own. The mode is
  // set at creation, so the file is never readable by others, not even for a moment.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, kPrivateFile);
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
  // Without this, a crash soon after a rename can leave the new name pointing at a file whose
  // blocks never reached the disk: empty or cut short, yet large enough to count as there.
  if (flush == Flush::to_disk && ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(errno_text(error));
  }
  // Network and quota-limited file systems may report a failed write only here.
  if (::close(fd) != 0 && errno != EINTR) return fail(errno_text(errno));
  return {};
}

Status replace_file(const std::filesystem::path& target, const std::filesystem::path& sibling, std::string_view bytes) {
  if (Status written = write_new_file(sibling, bytes, Flush::to_disk); !written) return written;
  // rename replaces a link at the target itself, never the file it points to.
  if (::rename(sibling.c_str(), target.c_str()) != 0) return fail(errno_text(errno));
  return {};
}

Status make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  if (::mkdir(dir.c_str(), kPrivateDir) == 0) return {};
  const int error = errno;
  struct stat status {};
  // stat follows a link, as creating the folder's contents through the path will.
  if (::stat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return fail(errno_text(error == EEXIST ? ENOTDIR : error));
  }
  // Only a folder of this user is narrowed: one that belongs to someone else is not ours to
  // change (and chmod would fail on it anyway).
  if (status.st_uid == ::geteuid() && (status.st_mode & 077) != 0) (void)::chmod(dir.c_str(), kPrivateDir);
  return {};
}

Status narrow_to_owner(const std::filesystem::path& path) {
  // O_NOFOLLOW: a link is refused, never its target changed; O_NONBLOCK: a FIFO does not hang
  // the open. The mode is changed through the descriptor, on the file that was looked at.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? Status{} : fail(errno_text(errno));
  struct stat status {};
  Status result;
  if (::fstat(fd, &status) != 0) {
    result = fail(errno_text(errno));
  } else if (S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) != 0 &&
             ::fchmod(fd, status.st_mode & 0700) != 0) {
    result = fail(errno_text(errno));
  }
  ::close(fd);
  return result;
}

Status delete_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
  return {};
}

}  // namespace pellix::platform::files
