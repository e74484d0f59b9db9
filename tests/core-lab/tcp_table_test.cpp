// The TUN's table of TCP connections under floods, with the core on a Shadowsocks line in the
// test network: unfinished handshakes by the tens of thousands leave room for a real connection
// at once, and more short connections than the table has places all open, one after another.
// The peer is a small server of this program's in the server namespace, which answers "ping"
// with "pong" and closes first, as a web server does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core_lab.h"

namespace pellix::core::lab {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kMethod = "chacha20-ietf-poly1305";
// More than the table's 32,768 places.
constexpr int kChurnConnections = 40000;
constexpr int kFloodSyns = 40000;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A listener in the server namespace (made there by a thread that enters it; the socket stays
// in it), answering each connection's "ping" with "pong" and closing, and noting who called.
class PongServer {
 public:
  PongServer() {
    const std::string ns = Lab::current().text(Pointer("/server_ns"));
    std::thread maker([&] {
      const Fd netns(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
      if (netns.get() < 0 || ::setns(netns.get(), CLONE_NEWNET) != 0) return;
      Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const int one = 1;
      ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      if (::bind(s.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(s.get(), 4096) != 0) return;
      socklen_t size = sizeof at;
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&at), &size);
      port_ = ntohs(at.sin_port);
      listener_ = std::move(s);
    });
    maker.join();
    if (listener_.get() < 0) throw std::runtime_error("no listener in the server namespace");
    for (int i = 0; i < 4; ++i) workers_.emplace_back([this] { serve(); });
  }
  ~PongServer() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return port_; }
  std::set<std::string> callers() const {
    const std::lock_guard lock(mutex_);
    return callers_;
  }

 private:
  void serve() {
    while (!stopping_) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      const Fd c(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
      if (c.get() < 0) continue;
      char address[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
      {
        const std::lock_guard lock(mutex_);
        callers_.insert(address);
      }
      timeval limit{10, 0};
      ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buffer[16];
      if (::recv(c.get(), buffer, sizeof buffer, 0) > 0) (void)::send(c.get(), "pong\n", 5, MSG_NOSIGNAL);
    }
  }

  Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  std::set<std::string> callers_;
};

// One exchange with the pong server through the TUN. An empty string when it went well, else
// what went wrong. `first_syn_answered`: set to whether no SYN had to be sent again.
std::string ping(const std::string& host, std::uint16_t port, bool* first_syn_answered = nullptr) {
  const Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Bounds the connect and each read; a SYN that is dropped costs its 1, 3, 7 s retransmissions.
  timeval limit{20, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return std::string("connect: ") + std::strerror(errno);
  }
  if (first_syn_answered) {
    tcp_info info{};
    socklen_t size = sizeof info;
    ::getsockopt(s.get(), IPPROTO_TCP, TCP_INFO, &info, &size);
    *first_syn_answered = info.tcpi_total_retrans == 0;
  }
  if (::send(s.get(), "ping\n", 5, MSG_NOSIGNAL) != 5) return std::string("send: ") + std::strerror(errno);
  std::string answer;
  char buffer[16];
  for (;;) {
    const ssize_t n = ::recv(s.get(), buffer, sizeof buffer, 0);
    if (n < 0) return std::string("recv: ") + std::strerror(errno);
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer == "pong\n" ? "" : "answer: \"" + answer + "\"";
}

// A packet counter of the TUN device (the core's writes into it are its "rx").
std::uint64_t tun_counter(const std::string& name) {
  std::ifstream in("/sys/class/net/" + std::string(kInterface) + "/statistics/" + name);
  std::uint64_t value = 0;
  in >> value;
  return value;
}

std::uint16_t checksum(const std::uint8_t* data, std::size_t size, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// SYNs from an address no host of the client's holds, so nothing ever answers the listener's
// SYN-ACKs (the client's kernel would reset them for an address of its own), built by hand on
// a raw socket. Sent in batches, each once the core has passed the one before into the
// TUN (its device would drop what overflows its queue).
void syn_flood(const std::string& target, std::uint16_t port, int count) {
  const Fd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
  ASSERT_GE(raw.get(), 0) << std::strerror(errno);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, target.c_str(), &to.sin_addr);
  in_addr from{};
  ::inet_pton(AF_INET, "11.64.200.9", &from);
  const std::uint64_t written_before = tun_counter("rx_packets");
  constexpr int kBatch = 1000;
  for (int sent = 0; sent < count;) {
    for (int i = 0; i < kBatch && sent < count; ++i, ++sent) {
      std::uint8_t p[40] = {0x45, 0, 0, 40, 0, 0, 0x40, 0, 64, IPPROTO_TCP};
      std::memcpy(p + 12, &from, 4);
      std::memcpy(p + 16, &to.sin_addr, 4);
      std::uint8_t* t = p + 20;
      const std::uint16_t source_port = static_cast<std::uint16_t>(1024 + sent % 60000);
      t[0] = static_cast<std::uint8_t>(source_port >> 8);
      t[1] = static_cast<std::uint8_t>(source_port);
      t[2] = static_cast<std::uint8_t>(port >> 8);
      t[3] = static_cast<std::uint8_t>(port);
      t[4] = static_cast<std::uint8_t>(sent);  // a sequence number
      t[12] = 0x50;
      t[13] = 0x02;  // SYN
      t[14] = 0xff;
      t[15] = 0xff;
      std::uint8_t pseudo[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, IPPROTO_TCP, 0, 20};
      std::memcpy(pseudo, p + 12, 8);
      std::uint32_t sum = 0;
      for (int w = 0; w < 12; w += 2) sum += static_cast<std::uint32_t>(pseudo[w] << 8 | pseudo[w + 1]);
      const std::uint16_t tcp_sum = checksum(t, 20, sum);
      t[16] = static_cast<std::uint8_t>(tcp_sum >> 8);
      t[17] = static_cast<std::uint8_t>(tcp_sum);
      const std::uint16_t ip_sum = checksum(p, 20);
      p[10] = static_cast<std::uint8_t>(ip_sum >> 8);
      p[11] = static_cast<std::uint8_t>(ip_sum);
      ASSERT_EQ(::sendto(raw.get(), p, sizeof p, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 40)
          << std::strerror(errno);
    }
    // The core writes each SYN back into the TUN, translated, and then the listener's SYN-ACK.
    const std::uint64_t expected = written_before + 2 * static_cast<std::uint64_t>(sent);
    netlab::eventually([&] { return tun_counter("rx_packets") >= expected; }, 5s, 1ms);
  }
}

class TcpTable : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.emplace(builder_.build(shadowsocks_line(kMethod), false), builder_.home.path() / "core");
    ASSERT_TRUE(core_->wait_until_carrying()) << "the tunnel never carried a page; the core's log:\n" << core_->log();
  }

  std::string log_tail() const {
    const std::string log = core_->log();
    return log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }

  const Lab& lab_ = Lab::current();
  const std::string origin_ = lab_.text(Pointer("/origin/address"));
  Builder builder_;
  std::optional<RunningCore> core_;
  PongServer server_;
};

TEST_F(TcpTable, AfterTensOfThousandsOfUnansweredSynsAConnectionOpensOnItsFirstSyn) {
  ASSERT_EQ(ping(origin_, server_.port()), "") << log_tail();
  syn_flood(origin_, server_.port(), kFloodSyns);
  // The flood filled the table: the core says so (once per sweep, every 5 s).
  ASSERT_TRUE(netlab::eventually([&] { return core_->log().find("TCP table full") != std::string::npos; }, 15s))
      << "the flood never filled the table; the TUN's counters: " << tun_counter("tx_packets")
      << " packets to the core, " << tun_counter("tx_dropped") << " dropped, " << tun_counter("rx_packets")
      << " from it; the core's log ends:\n"
      << log_tail();
  // Straight away, while the unanswered SYNs still hold their places: each of these opens on
  // its first SYN, none waiting on a retransmission.
  for (int i = 0; i < 20; ++i) {
    bool first_syn_answered = false;
    ASSERT_EQ(ping(origin_, server_.port(), &first_syn_answered), "") << "connection " << i << "\n" << log_tail();
    EXPECT_TRUE(first_syn_answered) << "connection " << i << " had to send its SYN again";
  }
  EXPECT_THAT(core_->log(), HasSubstr("0 new connections refused"));
  ASSERT_TRUE(core_->process().running());
}

TEST_F(TcpTable, MoreShortConnectionsThanTheTableHasPlacesAllOpen) {
  std::atomic<int> next = 0;
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int t = 0; t < 32; ++t) {
    clients.emplace_back([&] {
      while (next.fetch_add(1) < kChurnConnections) {
        std::string failure = ping(origin_, server_.port());
        if (failure.empty()) continue;
        const std::lock_guard lock(mutex);
        failures.push_back(std::move(failure));
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(failures.size(), 0u) << "first: " << (failures.empty() ? "" : failures.front()) << "\n" << log_tail();
  EXPECT_THAT(core_->log(), Not(HasSubstr("TCP table full")));
  // All went through the line: the server saw only the Shadowsocks server's side.
  for (const std::string& caller : server_.callers()) EXPECT_TRUE(lab_.is_server_side(caller)) << caller;
}

}  // namespace
}  // namespace pellix::core::lab
