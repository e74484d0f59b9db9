#include "platform/shell_open/shell_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace pellix::platform {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// A stand-in opener on PATH that reports what it received through a FIFO, so the test waits for
// the detached opener by reading, not by sleeping.
class ShellOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(root_ / "bin");
    path_.set((root_ / "bin").string());
    fifo_ = root_ / "record";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }

  void install_opener(const std::string& first_line, const std::string& body) {
    const fs::path opener = root_ / "bin" / "xdg-open";
    {
      std::ofstream out(opener, std::ios::trunc);
      out << first_line << "\n" << body << "\n";
    }
    fs::permissions(opener, fs::perms::owner_all);
  }

  void install_recording_opener() {
    install_opener(
        "#!/bin/sh",
        "PATH=/usr/bin:/bin\n"
        "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
        "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
        "{ printf '%s\\n' \"$#\"; printf '[%s]\\n' \"$@\"; printf '%s\\n' \"$in\" \"$out\" \"$err\" \"$sid\"; } > '" +
            fifo_.string() + "'");
  }

  // Everything one opener run wrote to the FIFO; empty when nothing came within the safety limit.
  std::string read_record() {
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    std::string data;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 20000) == 1) {
      ::fcntl(fd, F_SETFL, 0);
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
  }

  test_support::TempDir dir_{"pellix-shell-open"};
  const fs::path root_ = dir_.path();
  fs::path fifo_;
  ScopedEnv path_{"PATH"};
};

TEST_F(ShellOpenTest, OpenerReceivesTheExactAddressAsOneArgument) {
  install_recording_opener();
  const std::string address = "https://pay.example.com/checkout?a=1&b=$(id)#x y;z'\"*";
  EXPECT_EQ(shell_open(address), 42);
  const std::vector<std::string> lines = split_lines(read_record());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "1") << "argument count";
  EXPECT_EQ(lines[1], "[" + address + "]");
  EXPECT_EQ(lines[2], "/dev/null") << "standard input";
  EXPECT_EQ(lines[3], "/dev/null") << "standard output";
  EXPECT_EQ(lines[4], "/dev/null") << "standard error";
  EXPECT_NE(lines[5], std::to_string(::getsid(0))) << "the opener shares our session";
  // Nothing of the opener is left for this process to reap.
  int raw = 0;
  EXPECT_EQ(::waitpid(-1, &raw, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ShellOpenTest, RefusedAddressesNeverReachTheOpener) {
  install_recording_opener();
  for (const std::string_view address : {std::string_view(""), std::string_view("-x"), std::string_view("--help"),
                                         std::string_view("https://a.example/\0b", 20)}) {
    const int result = shell_open(address);
    EXPECT_LE(result, 32) << address;
  }
  EXPECT_EQ(shell_open("https://pay.example.com/"), 42);
  const std::vector<std::string> lines = split_lines(read_record());
  ASSERT_EQ(lines.size(), 6u) << "one opener run only";
  EXPECT_EQ(lines[1], "[https://pay.example.com/]");
}

TEST_F(ShellOpenTest, MissingOpenerIsFileNotFound) {
  EXPECT_EQ(shell_open("https://pay.example.com/"), 2);
  // Not executable: not a program, so not found either.
  install_opener("#!/bin/sh", "exit 0");
  fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(shell_open("https://pay.example.com/"), 2);
}

TEST_F(ShellOpenTest, OpenerThatCannotStartIsAFailure) {
  install_opener("#!/nonexistent/interpreter", "");
  EXPECT_EQ(shell_open("https://pay.example.com/"), 31);
  int raw = 0;
  EXPECT_EQ(::waitpid(-1, &raw, WNOHANG), -1);
}

}  // namespace
}  // namespace pellix::platform
