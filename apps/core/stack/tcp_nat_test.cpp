#include "stack/tcp_nat.h"

#include <gtest/gtest.h>

#include "testing/test_packets.h"

namespace pellix::core::stack {
namespace {

using namespace testing;
using packet::Address;
using namespace std::chrono_literals;

Address addr(const std::string& text) { return Address::from(asio::ip::make_address(text)); }

constexpr std::uint16_t kListen = 38000;

class TcpNatTest : public ::testing::Test {
 protected:
  TcpNatTest() : nat_(4) {
    nat_.set_family(4, {addr("172.19.0.1"), addr("172.19.0.2"), kListen});
    nat_.set_family(6, {addr("fdfe:dcba:9876::1"), addr("fdfe:dcba:9876::2"), kListen});
  }

  // Translates; returns the packet as written back, or nothing when dropped.
  std::optional<packet::Parsed> pass(Bytes& b) {
    const auto p = packet::parse(b);
    EXPECT_TRUE(p);
    if (!nat_.translate(b, *p, now_)) return std::nullopt;
    EXPECT_TRUE(packet::checksums_valid(b));
    return packet::parse(b);
  }

  TcpNat nat_;
  TcpNat::Clock::time_point now_ = TcpNat::Clock::now();
};

TEST_F(TcpNatTest, ConnectionGoesToTheListenerAndRepliesComeBack) {
  for (const auto& [client, server, tun, far] :
       {std::tuple{"172.19.0.1", "93.184.216.34", "172.19.0.1", "172.19.0.2"},
        std::tuple{"fdfe:dcba:9876::1", "2606:2800:220:1::1", "fdfe:dcba:9876::1", "fdfe:dcba:9876::2"}}) {
    SCOPED_TRACE(server);
    Bytes syn = tcp_packet(client, 40000, server, 443, packet::kTcpSyn);
    const auto in = pass(syn);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->source, addr(far));
    EXPECT_EQ(in->destination, addr(tun));
    EXPECT_EQ(in->destination_port, kListen);
    const std::uint8_t family = in->version;
    const std::uint16_t port = in->source_port;
    const auto* original = nat_.lookup(family, port);
    ASSERT_NE(original, nullptr);
    EXPECT_EQ(original->source, addr(client));
    EXPECT_EQ(original->source_port, 40000);
    EXPECT_EQ(original->destination, addr(server));
    EXPECT_EQ(original->destination_port, 443);

    // The listener's SYN-ACK: back to the client as if from the server.
    Bytes synack = tcp_packet(tun, kListen, far, port, packet::kTcpSyn | packet::kTcpAck);
    const auto out = pass(synack);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->source, addr(server));
    EXPECT_EQ(out->source_port, 443);
    EXPECT_EQ(out->destination, addr(client));
    EXPECT_EQ(out->destination_port, 40000);

    // Later packets of the flow keep its port; a retransmitted SYN too.
    Bytes data = tcp_packet(client, 40000, server, 443, packet::kTcpAck, "hello");
    EXPECT_EQ(pass(data)->source_port, port);
    Bytes again = tcp_packet(client, 40000, server, 443, packet::kTcpSyn);
    EXPECT_EQ(pass(again)->source_port, port);
  }
  EXPECT_EQ(nat_.size(), 2u);
}

TEST_F(TcpNatTest, DropsWhatNoFlowExplains) {
  struct Case {
    const char* name;
    Bytes packet;
  };
  const Case cases[] = {
      {"data of a flow never opened", tcp_packet("172.19.0.1", 40000, "1.1.1.1", 443, packet::kTcpAck, "x")},
      {"syn-ack from outside", tcp_packet("172.19.0.1", 40000, "1.1.1.1", 443, packet::kTcpSyn | packet::kTcpAck)},
      {"rst of an unknown flow", tcp_packet("172.19.0.1", 40000, "1.1.1.1", 443, packet::kTcpRst)},
      {"listener packet to an unknown port", tcp_packet("172.19.0.1", kListen, "172.19.0.2", 5555, packet::kTcpAck)},
  };
  for (const auto& c : cases) {
    Bytes b = c.packet;
    EXPECT_FALSE(pass(b)) << c.name;
  }
  EXPECT_EQ(nat_.size(), 0u);
}

TEST_F(TcpNatTest, AFamilyWithoutAddressIsDropped) {
  TcpNat v4_only(4);
  v4_only.set_family(4, {addr("172.19.0.1"), addr("172.19.0.2"), kListen});
  Bytes syn = tcp_packet("fd00::1", 1, "fd00::2", 2, packet::kTcpSyn);
  const auto p = packet::parse(syn);
  EXPECT_FALSE(v4_only.translate(syn, *p, now_));
}

TEST_F(TcpNatTest, TableIsBounded) {
  for (std::uint16_t i = 0; i < 4; ++i) {
    Bytes syn = tcp_packet("172.19.0.1", static_cast<std::uint16_t>(50000 + i), "1.1.1.1", 80, packet::kTcpSyn);
    ASSERT_TRUE(pass(syn));
  }
  Bytes fifth = tcp_packet("172.19.0.1", 50004, "1.1.1.1", 80, packet::kTcpSyn);
  EXPECT_FALSE(pass(fifth));
  // Each family has its own bound.
  Bytes v6 = tcp_packet("fdfe:dcba:9876::1", 50004, "2001:db8::1", 80, packet::kTcpSyn);
  EXPECT_TRUE(pass(v6));
}

TEST_F(TcpNatTest, ExpiresHandshakesAndClosedFlowsButNotLiveOnes) {
  auto open = [&](std::uint16_t sport) {
    Bytes syn = tcp_packet("172.19.0.1", sport, "1.1.1.1", 80, packet::kTcpSyn);
    return pass(syn)->source_port;
  };
  const std::uint16_t never_accepted = open(1001);
  const std::uint16_t live = open(1002);
  const std::uint16_t closed = open(1003);
  nat_.mark_accepted(4, live);
  nat_.mark_accepted(4, closed);
  nat_.mark_closed(4, closed, now_);

  now_ += TcpNat::kHandshakeTimeout + 1s;
  nat_.expire(now_);
  EXPECT_EQ(nat_.lookup(4, never_accepted), nullptr);
  EXPECT_NE(nat_.lookup(4, live), nullptr);
  EXPECT_EQ(nat_.lookup(4, closed), nullptr);  // the linger is no longer than the handshake time

  now_ += 10 * TcpNat::kHandshakeTimeout;
  nat_.expire(now_);
  EXPECT_NE(nat_.lookup(4, live), nullptr);
  // The forgotten flow's packets are dropped again.
  Bytes late = tcp_packet("172.19.0.1", 1001, "1.1.1.1", 80, packet::kTcpAck);
  EXPECT_FALSE(pass(late));
}

TEST_F(TcpNatTest, ReopeningAClosedFourTupleIsANewFlow) {
  Bytes syn = tcp_packet("172.19.0.1", 40000, "1.1.1.1", 80, packet::kTcpSyn);
  const std::uint16_t first = pass(syn)->source_port;
  nat_.mark_accepted(4, first);
  nat_.mark_closed(4, first, now_);
  Bytes again = tcp_packet("172.19.0.1", 40000, "1.1.1.1", 80, packet::kTcpSyn);
  const std::uint16_t second = pass(again)->source_port;
  EXPECT_NE(second, first);
  EXPECT_EQ(nat_.lookup(4, first), nullptr);
  EXPECT_EQ(nat_.size(), 1u);
}

TEST_F(TcpNatTest, PortsNeverTakeTheListenersPort) {
  TcpNat nat(8);
  nat.set_family(4, {addr("172.19.0.1"), addr("172.19.0.2"), 1025});
  for (std::uint16_t i = 0; i < 3; ++i) {
    Bytes syn = tcp_packet("172.19.0.1", static_cast<std::uint16_t>(2000 + i), "1.1.1.1", 80, packet::kTcpSyn);
    const auto p = packet::parse(syn);
    ASSERT_TRUE(nat.translate(syn, *p, now_));
    EXPECT_NE(packet::parse(syn)->source_port, 1025);
  }
}

}  // namespace
}  // namespace pellix::core::stack
