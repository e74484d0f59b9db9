#include "store/file_io.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

namespace pellix::store {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  Result<std::string> bytes = read_file_or_error(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Result<std::string> read_file_or_error(const std::filesystem::path& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return fail(errno_text(errno));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.append(buffer, got);
    if (got < sizeof buffer) break;
  }
  // A folder opens fine on Linux and fails only here, with EISDIR.
  if (std::ferror(file.get())) return fail(errno_text(errno));
  return bytes;
}

}  // namespace pellix::store
