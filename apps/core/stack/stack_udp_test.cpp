// The stack's UDP side on its own: packets handed to input() as the TUN's reader would, an outbound
// that answers every datagram (the lab's whoami, in memory), and the packets the stack writes
// back. The stack's TCP listener binds to 127.0.0.1, the TUN address it is given.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

#include "stack/packet.h"
#include "stack/stack.h"
#include "testing/test_packets.h"

namespace pellix::core::stack {
namespace {

using namespace testing;

// One association of the fake outbound: every datagram sent comes back as "<port> <datagram>",
// the port being the association's own, as a server would see it.
class EchoConn final : public PacketConn {
 public:
  EchoConn(Executor executor, std::uint16_t port, bool answers, bool& closed)
      : wake_(executor), port_(port), answers_on_(answers), closed_(closed) {}
  ~EchoConn() override { closed_ = true; }

  awaitable<void> send_to(asio::const_buffer payload, const Destination& to) override {
    if (!answers_on_) co_return;
    std::string answer = std::to_string(port_) + " ";
    answer.append(static_cast<const char*>(payload.data()), payload.size());
    answers_.push_back({std::move(answer), to});
    wake_.cancel();
    co_return;
  }
  awaitable<std::pair<std::size_t, Destination>> receive_from(asio::mutable_buffer buffer) override {
    while (answers_.empty()) {
      if (closed_) throw CoreError("closed");
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    auto [answer, from] = std::move(answers_.front());
    answers_.pop_front();
    const std::size_t n = std::min(answer.size(), buffer.size());
    std::memcpy(buffer.data(), answer.data(), n);
    co_return std::pair{n, from};
  }
  void close() override {
    closed_ = true;
    wake_.cancel();
  }

 private:
  asio::steady_timer wake_;
  std::deque<std::pair<std::string, Destination>> answers_;
  std::uint16_t port_;
  bool answers_on_;
  bool& closed_;
};

class EchoDispatcher final : public Dispatcher {
 public:
  explicit EchoDispatcher(Executor executor) : executor_(std::move(executor)) {}
  awaitable<void> handle_stream(std::unique_ptr<Stream>, Metadata) override { co_return; }
  awaitable<std::unique_ptr<PacketConn>> open_packet(const Metadata& metadata) override {
    const std::uint16_t port = next_port_++;
    opened[metadata.source_port].push_back(port);
    co_return std::make_unique<EchoConn>(executor_, port, !silent.contains(metadata.source_port), closed[port]);
  }
  // The outbound ports each client port was given, in order, and whether each was closed.
  std::map<std::uint16_t, std::vector<std::uint16_t>> opened;
  std::map<std::uint16_t, bool> closed;
  std::set<std::uint16_t> silent;  // client ports whose server never answers

 private:
  Executor executor_;
  std::uint16_t next_port_ = 1;
};

class Recorder final : public PacketWriter {
 public:
  void write_packet(std::span<const std::uint8_t> packet, const std::uint8_t*) override {
    packets.emplace_back(packet.begin(), packet.end());
  }
  std::vector<Bytes> packets;
};

class StackUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    StackOptions options;
    options.tag = "tun-in";
    options.v4 = config::Cidr{asio::ip::make_address("127.0.0.1"), 8};
    options.v6 = config::Cidr{asio::ip::make_address("::1"), 128};
    stack_ = make_stack(io_.get_executor(), options, dispatcher_, nullptr, recorder_);
    stack_->start();
  }
  void TearDown() override {
    stack_->stop();
    io_.poll();
  }

  void input(Bytes packet) {
    stack_->input(packet, PacketInfo{});
    io_.poll();
  }
  // The payloads the stack wrote back to `port` since the last call, with their checksums checked.
  std::vector<std::string> answers_to(std::uint16_t port) {
    std::vector<std::string> out;
    for (const Bytes& p : recorder_->packets) {
      const auto parsed = packet::parse(p);
      EXPECT_TRUE(parsed && packet::checksums_valid(p));
      if (parsed && parsed->destination_port == port) out.emplace_back(p.begin() + parsed->payload, p.end());
    }
    recorder_->packets.clear();
    return out;
  }

  asio::io_context io_;
  EchoDispatcher dispatcher_{io_.get_executor()};
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<Stack> stack_;
};

// A flood of new sources, each of them answered once, fills the table many times over. A flow
// that talks both ways keeps its one association (the server keeps seeing the same port) and
// every one of its datagrams is answered.
TEST_F(StackUdp, AFloodOfNewFlowsKeepsAFlowThatTalksBothWays) {
  const std::uint16_t quiet = 999;
  const auto ask = [&](std::uint16_t port, const std::string& text) {
    input(udp_packet("172.19.0.1", port, "11.64.7.1", 9999, text));
  };
  ask(quiet, "hello 0");
  ASSERT_EQ(answers_to(quiet), std::vector<std::string>{"1 hello 0"});
  int asked = 1;
  for (int i = 0; i < 50000; ++i) {
    ask(static_cast<std::uint16_t>(2000 + i), "flood");
    if (i % 5000 == 0) {  // more new flows between two datagrams than the table holds
      const std::string text = "hello " + std::to_string(asked++);
      ask(quiet, text);
      ASSERT_EQ(answers_to(quiet), std::vector<std::string>{"1 " + text}) << "after " << i << " new flows";
    }
  }
  EXPECT_EQ(dispatcher_.opened[quiet], std::vector<std::uint16_t>{1}) << "one association all along";
  EXPECT_FALSE(dispatcher_.closed[1]);
  std::size_t open = 0;
  for (const auto& [port, closed] : dispatcher_.closed) open += closed ? 0 : 1;
  EXPECT_LE(open, kMaxUdpFlows) << "the table stays within its bound";
}

// With no flow answered, the oldest goes first, as before; an answered one outlives fresh ones.
TEST_F(StackUdp, AFullTableGivesUpFreshFlowsBeforeAnsweredOnes) {
  // The first flow is answered; the next fill the table and one more, never answered.
  input(udp_packet("172.19.0.1", 1, "11.64.7.1", 9999, "answered"));
  ASSERT_EQ(answers_to(1).size(), 1u);
  for (std::uint16_t port = 2; port < 2 + kMaxUdpFlows; ++port) {
    dispatcher_.silent.insert(port);
    input(udp_packet("172.19.0.1", port, "11.64.7.1", 9999, "x"));
  }
  EXPECT_EQ(dispatcher_.opened[1].size(), 1u);
  EXPECT_FALSE(dispatcher_.closed[dispatcher_.opened[1][0]]) << "the answered flow stays";
  EXPECT_TRUE(dispatcher_.closed[dispatcher_.opened[2][0]]) << "the least recent of the others went";
}

// A datagram the kernel cut into pieces at the TUN's MTU reaches the outbound whole, and its
// answer, larger than the MTU too, is written back as one packet (the kernel takes it from the
// TUN whole and delivers it).
TEST_F(StackUdp, FragmentedDatagramsReachTheOutboundWholeAndTheirAnswersComeBack) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    std::string payload(8000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    const Bytes sent = v6 ? udp_packet("fdfe:dcba:9876::1", 4000, "2602:f9f3:64:7::1", 9999, payload)
                          : udp_packet("172.19.0.1", 4000, "11.64.7.1", 9999, payload);
    const std::size_t data = sent.size() - (v6 ? 40 : 20);
    const std::size_t step = v6 ? 1352 : 1376;
    std::vector<Bytes> pieces;
    for (std::size_t at = 0; at < data; at += step) {
      pieces.push_back(fragment_of(sent, at, std::min(at + step, data), at + step < data, v6 ? 77 : 78));
    }
    std::swap(pieces.front(), pieces.back());  // any order
    for (const Bytes& piece : pieces) input(piece);
    const std::vector<std::string> answers = answers_to(4000);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].substr(answers[0].find(' ') + 1), payload);
  }
}

}  // namespace
}  // namespace pellix::core::stack
