#include "common/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace pellix::core {
namespace {

namespace fs = std::filesystem;

// What a configuration may name instead of a rule set or a configuration file: none of them
// may hold the reader, and each gets its reason.
TEST(ReadRegularFile, ReadsOnlyABoundedRegularFile) {
  const fs::path dir = fs::temp_directory_path() / ("pellix-file-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  { std::ofstream(dir / "small") << "hello"; }
  { std::ofstream(dir / "large") << std::string(101, 'x'); }
  { std::ofstream(dir / "empty"); }
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "small", dir / "link");
  struct Case {
    std::string path;
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {(dir / "small").string(), "hello"},
      {(dir / "link").string(), "hello"},
      {(dir / "empty").string(), ""},
      {(dir / "large").string(), std::unexpected("larger than 100 bytes")},
      {(dir / "fifo").string(), std::unexpected("not a regular file")},
      {(dir / "zero").string(), std::unexpected("not a regular file")},
      {dir.string(), std::unexpected("not a regular file")},
      {(dir / "missing").string(), std::unexpected("No such file or directory")},
      {(dir / "small").string() + std::string(1, '\0') + "x", std::unexpected("the path holds a NUL byte")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_regular_file(c.path, 100), c.want) << c.path;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pellix::core
