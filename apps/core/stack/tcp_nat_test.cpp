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
    if (nat_.translate(b, *p, now_) != TcpNat::Verdict::forward) return std::nullopt;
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
  EXPECT_EQ(v4_only.translate(syn, *p, now_), TcpNat::Verdict::drop);
}

// The client 172.19.0.1 talking to 1.1.1.1:80, as the table sees it, and the listener's side.
constexpr const char* kClient = "172.19.0.1";
constexpr const char* kServer = "1.1.1.1";
constexpr const char* kTun = "172.19.0.1";
constexpr const char* kFar = "172.19.0.2";

class TcpNatTableTest : public TcpNatTest {
 protected:
  // Opens a flow with a SYN; its table port, or 0 when the SYN was not forwarded.
  std::uint16_t syn(std::uint16_t sport) {
    Bytes b = tcp_segment(kClient, sport, kServer, 80, packet::kTcpSyn, 1000, 0);
    const auto out = pass(b);
    return out ? out->source_port : 0;
  }
  // The client's ACK of the listener's SYN-ACK: the handshake completed.
  void establish(std::uint16_t sport) {
    Bytes b = tcp_segment(kClient, sport, kServer, 80, packet::kTcpAck, 1001, 5001);
    ASSERT_TRUE(pass(b));
  }
  std::uint16_t open(std::uint16_t sport) {
    const std::uint16_t port = syn(sport);
    establish(sport);
    return port;
  }
  bool known(std::uint16_t port) const { return nat_.lookup(4, port) != nullptr; }
  static TcpNat::Original original(std::uint16_t sport) { return {addr(kClient), sport, addr(kServer), 80}; }
};

TEST_F(TcpNatTableTest, AFullTableGivesUpTheOldestHandshakeFirstAndRefusesWithAResetWhenAllAreLive) {
  // Four places: two live connections, then two SYNs that are never answered.
  const std::uint16_t live_a = open(100);
  const std::uint16_t live_b = open(101);
  const std::uint16_t half_a = syn(102);
  const std::uint16_t half_b = syn(103);
  ASSERT_EQ(nat_.size(), 4u);

  // A fifth SYN takes the oldest handshake's place; the live ones stay.
  const std::uint16_t third = syn(104);
  ASSERT_NE(third, 0);
  EXPECT_FALSE(known(half_a));
  EXPECT_TRUE(known(half_b));
  EXPECT_TRUE(known(live_a));
  EXPECT_TRUE(known(live_b));
  // The flow given up is forgotten: its late ACK is dropped, not carried under a stranger's port.
  Bytes late = tcp_segment(kClient, 102, kServer, 80, packet::kTcpAck, 1001, 5001);
  EXPECT_FALSE(pass(late));

  // A retransmitted SYN keeps a handshake young: 103's first SYN is older than 104's, but its
  // retransmission is newer, so 104 goes first.
  now_ += 1s;
  ASSERT_EQ(syn(103), half_b);
  ASSERT_NE(syn(105), 0);
  EXPECT_FALSE(known(third));
  EXPECT_TRUE(known(half_b));

  // With every place live, a SYN is refused with a RST, and nothing is given up.
  establish(103);
  establish(105);
  Bytes refused = tcp_segment(kClient, 106, kServer, 80, packet::kTcpSyn, 0xfffffff0u, 0);
  const auto p = packet::parse(refused);
  ASSERT_EQ(nat_.translate(refused, *p, now_), TcpNat::Verdict::reset);
  refused.resize(packet::reset_size(4));
  ASSERT_TRUE(packet::checksums_valid(refused));
  const auto rst = packet::parse(refused);
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->source, addr(kServer));  // as if the server refused
  EXPECT_EQ(rst->source_port, 80);
  EXPECT_EQ(rst->destination, addr(kClient));
  EXPECT_EQ(rst->destination_port, 106);
  EXPECT_EQ(rst->tcp_flags, packet::kTcpRst | packet::kTcpAck);
  EXPECT_EQ(get16(refused, 20 + 4), 0);
  EXPECT_EQ(get16(refused, 20 + 8), 0xffff);  // acknowledges the SYN, 0xfffffff1
  EXPECT_EQ(get16(refused, 20 + 10), 0xfff1);
  EXPECT_EQ(nat_.size(), 4u);
  EXPECT_TRUE(known(live_a));

  const TcpNat::Pressure pressure = nat_.take_pressure();
  EXPECT_EQ(pressure.evicted, 2u);
  EXPECT_EQ(pressure.refused, 1u);
  EXPECT_EQ(nat_.take_pressure().refused, 0u);
}

TEST_F(TcpNatTableTest, ARefusalOverIPv6IsAWellFormedReset) {
  TcpNat full(1);
  full.set_family(6, {addr("fdfe:dcba:9876::1"), addr("fdfe:dcba:9876::2"), kListen});
  Bytes first = tcp_segment("fdfe:dcba:9876::1", 100, "2001:db8::1", 443, packet::kTcpSyn, 7, 0);
  Bytes ack = tcp_segment("fdfe:dcba:9876::1", 100, "2001:db8::1", 443, packet::kTcpAck, 8, 1);
  for (Bytes* b : {&first, &ack}) ASSERT_EQ(full.translate(*b, *packet::parse(*b), now_), TcpNat::Verdict::forward);
  // A SYN with data on it (TCP Fast Open): the RST acknowledges the data too, and carries none.
  Bytes syn = tcp_segment("fdfe:dcba:9876::1", 101, "2001:db8::1", 443, packet::kTcpSyn, 41, 0, "GET /");
  ASSERT_EQ(full.translate(syn, *packet::parse(syn), now_), TcpNat::Verdict::reset);
  syn.resize(packet::reset_size(6));
  ASSERT_TRUE(packet::checksums_valid(syn));
  const auto rst = packet::parse(syn);
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->source, addr("2001:db8::1"));
  EXPECT_EQ(rst->destination, addr("fdfe:dcba:9876::1"));
  EXPECT_EQ(rst->destination_port, 101);
  EXPECT_EQ(rst->payload, rst->length);
  EXPECT_EQ(get16(syn, 40 + 10), 41 + 1 + 5);
}

TEST_F(TcpNatTableTest, AClosedConnectionGivesWayBeforeALiveOne) {
  open(100);
  const std::uint16_t closed = open(101);
  open(102);
  open(103);
  // The stack closed its socket, but the client's FIN never came.
  nat_.mark_closed(4, closed, original(101), now_);
  EXPECT_TRUE(known(closed));
  EXPECT_NE(syn(104), 0);
  EXPECT_FALSE(known(closed));
  EXPECT_EQ(nat_.size(), 4u);
}

TEST_F(TcpNatTableTest, AnEntryGoesTheMomentItsConnectionIsOverOnTheWire) {
  // The exchanges after the handshake (client from 1001, listener from 5001), and after which
  // packet the entry must be gone (-1: never).
  struct Step {
    bool from_client;
    std::uint8_t flags;
    std::uint32_t seq, ack;
    std::string payload = {};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int gone_after;
  };
  constexpr std::uint8_t A = packet::kTcpAck, F = packet::kTcpFin | packet::kTcpAck, R = packet::kTcpRst;
  const Case cases[] = {
      {"the listener closes first",
       {{true, A, 1001, 5001, "GET"},
        {false, A, 5001, 1004, "200"},
        {false, F, 5004, 1004},
        {true, A, 1004, 5005},
        {true, F, 1004, 5005},
        {false, A, 5005, 1005}},
       5},
      {"the client closes first, with data on its FIN",
       {{true, F, 1001, 5001, "bye"}, {false, A, 5001, 1005}, {false, F, 5001, 1005}, {true, A, 1005, 5002}},
       3},
      {"both close at once",
       {{true, F, 1001, 5001}, {false, F, 5001, 1001}, {true, A, 1002, 5002}, {false, A, 5002, 1002}},
       3},
      {"a half-close carries on",
       {{true, F, 1001, 5001}, {false, A, 5001, 1002}, {false, A, 5001, 1002, "still talking"}, {true, A, 1002, 5014}},
       -1},
      {"an ACK short of the FIN does not end it",
       {{false, F, 5001, 1001, "tail"}, {true, A, 1001, 5003}, {true, F, 1001, 5003}, {false, A, 5005, 1002}},
       -1},
      {"a RST from the client", {{true, A, 1001, 5001, "x"}, {true, R, 1002, 0}}, 1},
      {"a RST from the listener", {{false, R, 5001, 0}}, 0},
  };
  std::uint16_t sport = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++sport;
    const std::uint16_t port = open(sport);
    ASSERT_NE(port, 0);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      Bytes b = s.from_client ? tcp_segment(kClient, sport, kServer, 80, s.flags, s.seq, s.ack, s.payload)
                              : tcp_segment(kTun, kListen, kFar, port, s.flags, s.seq, s.ack, s.payload);
      ASSERT_TRUE(pass(b)) << "step " << i;  // every packet of the exchange is still carried
      EXPECT_EQ(known(port), c.gone_after < 0 || static_cast<int>(i) < c.gone_after) << "after step " << i;
    }
    // The stack's close of a flow already gone touches nothing.
    nat_.mark_closed(4, port, original(sport), now_);
  }
  EXPECT_EQ(nat_.size(), 2u);  // the half-close and the short ACK
}

TEST_F(TcpNatTableTest, MoreConnectionsThanPlacesOpenAndCloseInTurn) {
  // Sixty short connections through four places, each closed on the wire before the next.
  for (std::uint16_t i = 0; i < 60; ++i) {
    const std::uint16_t sport = static_cast<std::uint16_t>(3000 + i);
    const std::uint16_t port = open(sport);
    ASSERT_NE(port, 0) << "connection " << i;
    Bytes fin = tcp_segment(kTun, kListen, kFar, port, packet::kTcpFin | packet::kTcpAck, 5001, 1001);
    Bytes ack = tcp_segment(kClient, sport, kServer, 80, packet::kTcpAck, 1001, 5002);
    Bytes client_fin = tcp_segment(kClient, sport, kServer, 80, packet::kTcpFin | packet::kTcpAck, 1001, 5002);
    Bytes last = tcp_segment(kTun, kListen, kFar, port, packet::kTcpAck, 5002, 1002);
    for (Bytes* b : {&fin, &ack, &client_fin, &last}) ASSERT_TRUE(pass(*b));
  }
  EXPECT_EQ(nat_.size(), 0u);
  const TcpNat::Pressure pressure = nat_.take_pressure();
  EXPECT_EQ(pressure.evicted, 0u);
  EXPECT_EQ(pressure.refused, 0u);
}

TEST_F(TcpNatTableTest, HandshakesAndClosedFlowsExpireButLiveOnesNever) {
  const std::uint16_t half_open = syn(1001);
  const std::uint16_t accepted = syn(1002);  // the listener took it before the client's ACK came
  nat_.mark_accepted(4, accepted);
  const std::uint16_t live = open(1003);
  const std::uint16_t closed = open(1004);
  nat_.mark_closed(4, closed, original(1004), now_);
  // A close reported for an earlier flow of a port now someone else's does not touch it.
  nat_.mark_closed(4, live, original(999), now_);

  now_ += std::max(TcpNat::kHandshakeTimeout, TcpNat::kCloseLinger) + 1s;
  nat_.expire(now_);
  EXPECT_FALSE(known(half_open));
  EXPECT_FALSE(known(closed));
  EXPECT_TRUE(known(accepted));
  EXPECT_TRUE(known(live));

  now_ += 1h;
  nat_.expire(now_);
  EXPECT_TRUE(known(live));
  EXPECT_EQ(nat_.size(), 2u);
  // The forgotten flow's packets are dropped again.
  Bytes late = tcp_packet(kClient, 1001, kServer, 80, packet::kTcpAck);
  EXPECT_FALSE(pass(late));
}

TEST_F(TcpNatTableTest, ReopeningAClosedFourTupleIsANewFlow) {
  const std::uint16_t first = open(40000);
  nat_.mark_closed(4, first, original(40000), now_);
  const std::uint16_t second = syn(40000);
  EXPECT_NE(second, first);
  EXPECT_FALSE(known(first));
  EXPECT_EQ(nat_.size(), 1u);
}

TEST_F(TcpNatTest, PortsNeverTakeTheListenersPort) {
  TcpNat nat(8);
  nat.set_family(4, {addr("172.19.0.1"), addr("172.19.0.2"), 1025});
  for (std::uint16_t i = 0; i < 3; ++i) {
    Bytes syn = tcp_packet("172.19.0.1", static_cast<std::uint16_t>(2000 + i), "1.1.1.1", 80, packet::kTcpSyn);
    const auto p = packet::parse(syn);
    ASSERT_EQ(nat.translate(syn, *p, now_), TcpNat::Verdict::forward);
    EXPECT_NE(packet::parse(syn)->source_port, 1025);
  }
}

}  // namespace
}  // namespace pellix::core::stack
