#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pellix::core {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

std::expected<std::string, std::string> read_regular_file(const std::string& path, std::size_t max_bytes) {
  if (path.find('\0') != std::string::npos) return std::unexpected("the path holds a NUL byte");
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer before fstat could
  // tell what it is.
  const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    return std::unexpected("larger than " + std::to_string(max_bytes) + " bytes");
  }
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  // The file may grow while it is read: one byte past the bound tells.
  for (;;) {
    if (have == bytes.size()) {
      if (bytes.size() > max_bytes) return std::unexpected("larger than " + std::to_string(max_bytes) + " bytes");
      bytes.resize(std::min(max_bytes + 1, std::max<std::size_t>(bytes.size() * 2, 4096)));
    }
    const ssize_t n = ::read(file.fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max_bytes) return std::unexpected("larger than " + std::to_string(max_bytes) + " bytes");
  bytes.resize(have);
  return bytes;
}

}  // namespace pellix::core
