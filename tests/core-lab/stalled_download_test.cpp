// A download whose reader stops, through the core's TUN in the test network: what the core then
// holds in the kernel for it (its sockets' queues and the bytes in its pipes) stays within a
// bound, whatever the rest of the body waiting at the origin, and the download goes on to its
// end once the reader reads again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#include "core_lab.h"

namespace pellix::core::lab {
namespace {

// For the TUN's side of the flow (its socket's queue and the relay's pipes): far below the body
// (64 MiB) and the 4 MiB that the kernel's send buffer, autotuned, would hold with no limit.
// The line's socket keeps what its receive window let in; that buffer grows with the line's
// distance and speed, and a fixed one would slow every long-distance download, so it is only
// reported.
constexpr std::uint64_t kBound = 512 * 1024;
constexpr std::size_t kReadBeforeStall = 256 * 1024;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Held {
  std::uint64_t tun_side = 0;  // queued to send and received unread, in the core's TUN-side sockets
  std::uint64_t line = 0;      // the same in its sockets to the line's server (`line_peer`)
  std::uint64_t pipes = 0;     // bytes in the core's pipes
  std::string detail;          // each socket's line, for a failure's message
  std::uint64_t bounded() const { return tun_side + pipes; }
  bool operator==(const Held&) const = default;
};

std::uint64_t field(const std::string& skmem, const std::string& name) {
  const std::size_t at = skmem.find(name);
  return at == std::string::npos ? 0 : std::stoull(skmem.substr(at + name.size()));
}

// The kernel memory of `pid`'s TCP sockets (their skmem: r, received and unread; w, queued to
// send), those to `line_peer` ("address:port") apart, and the bytes its pipes hold.
Held held_by(pid_t pid, const std::string& line_peer) {
  Held held;
  const netlab::Output out = netlab::run({"ss", "-Htmnp"});
  std::istringstream lines(out.out);
  std::string line, entry;
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  auto take = [&] {
    const std::size_t skmem = entry.find("skmem:(");
    if (entry.find(owner) == std::string::npos || skmem == std::string::npos) return;
    const std::string m = entry.substr(skmem);
    const bool to_line = entry.find(" " + line_peer + " ") != std::string::npos;
    (to_line ? held.line : held.tun_side) += field(m, "(r") + field(m, ",w");
    held.detail += entry.substr(0, entry.find("users:")) + m.substr(0, m.find(')') + 1) + "\n";
  };
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
      take();
      entry.clear();
    }
    entry += line + " ";
  }
  take();
  std::set<std::string> seen;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (ec || !target.starts_with("pipe:") || !seen.insert(target).second) continue;
    // Opened again through /proc, either end of a pipe reads as the pipe itself.
    const Fd pipe(::open(fd.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int bytes = 0;
    if (pipe.get() >= 0 && ::ioctl(pipe.get(), FIONREAD, &bytes) == 0) held.pipes += static_cast<std::uint64_t>(bytes);
  }
  return held;
}

struct Case {
  const char* name;
  Json line;
  std::string server;  // "address:port" of the line's server
};

class StalledDownload : public ::testing::TestWithParam<int> {
 protected:
  static std::vector<Case> cases() {
    const Lab& lab = Lab::current();
    const nlohmann::json& ss = lab.shadowsocks("chacha20-ietf-poly1305");
    return {{"direct", line_with("lab-direct", {{"type", "direct"}, {"tag", "proxy"}}),
             lab.text(Pointer("/origin/address")) + ":80"},
            {"shadowsocks", shadowsocks_line("chacha20-ietf-poly1305"),
             ss.at("address").get<std::string>() + ":" + std::to_string(ss.at("port").get<int>())}};
  }
};

TEST_P(StalledDownload, HoldsABoundedAmountAndFinishesOnceReadAgain) {
  const Case c = cases()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(c.name);
  const Lab& lab = Lab::current();
  Builder builder;
  RunningCore core(builder.build(c.line, false), builder.home.path() / "core");
  const std::string origin = lab.text(Pointer("/origin/address"));
  // A direct line reaches the origin from the client's own address, so only the core's log tells
  // that a page went through it.
  const bool carrying = GetParam() == 0 ? netlab::eventually(
                                              [&] {
                                                return interface_exists() && fetch(page(origin), 2s) &&
                                                       core.log().find("outbound proxy (direct)") != std::string::npos;
                                              },
                                              15s, 100ms)
                                        : core.wait_until_carrying();
  ASSERT_TRUE(carrying) << core.log();

  const Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A reader that keeps little: what piles up is the core's, not this socket's.
  const int small = 64 * 1024;
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval limit{20, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, origin.c_str(), &to.sin_addr);
  ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  const std::string request =
      "GET " + lab.text(Pointer("/origin/download_path")) + " HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(s.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::vector<char> buffer(256 * 1024);
  std::uint64_t received = 0;
  while (received < kReadBeforeStall) {
    const ssize_t n = ::recv(s.get(), buffer.data(), buffer.size(), 0);
    ASSERT_GT(n, 0) << std::strerror(errno) << "\n" << core.log();
    received += static_cast<std::uint64_t>(n);
  }

  // The reader stops. What the core holds grows until every buffer on the way is as full as it
  // gets, then stays: wait for twenty samples in a row alike.
  Held held, last;
  int alike = 0;
  const bool settled = netlab::eventually(
      [&] {
        held = held_by(core.process().pid(), c.server);
        alike = held == last ? alike + 1 : 0;
        last = held;
        return alike >= 20;
      },
      60s, 50ms);
  ASSERT_TRUE(settled) << "still changing:\n" << held.detail;
  // The download waits at the core, not somewhere before it.
  EXPECT_GT(held.line, 0u) << held.detail;
  EXPECT_LE(held.bounded(), kBound) << held.tun_side << " bytes in TUN-side sockets, " << held.pipes << " in pipes:\n"
                                    << held.detail;
  std::cout << c.name << ": the core holds " << held.tun_side << " bytes in its TUN-side socket, " << held.pipes
            << " in pipes and " << held.line << " in its socket to the line's server\n";

  // The rest of the body follows once the reader reads again.
  const std::uint64_t body = static_cast<std::uint64_t>(lab.number(Pointer("/origin/download_bytes")));
  for (;;) {
    const ssize_t n = ::recv(s.get(), buffer.data(), buffer.size(), 0);
    ASSERT_GE(n, 0) << std::strerror(errno) << " after " << received << " bytes\n" << core.log();
    if (n == 0) break;
    received += static_cast<std::uint64_t>(n);
  }
  EXPECT_GT(received, body) << "the body and its head";
  EXPECT_LT(received, body + 4096);
  EXPECT_TRUE(core.process().running());
}

std::string case_name(const ::testing::TestParamInfo<int>& param) {
  return param.param == 0 ? "Direct" : "Shadowsocks";
}

INSTANTIATE_TEST_SUITE_P(Lines, StalledDownload, ::testing::Values(0, 1), case_name);

}  // namespace
}  // namespace pellix::core::lab
