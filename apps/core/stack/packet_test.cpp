#include "stack/packet.h"

#include <gtest/gtest.h>

#include "stack/stack.h"
#include "testing/test_packets.h"

namespace pellix::core::stack {
namespace {

using namespace testing;
using packet::Address;

Address addr(const std::string& text) { return Address::from(asio::ip::make_address(text)); }

// Whether every checksum of the packet is right, by the test's own arithmetic.
bool reference_valid(const Bytes& p) {
  const bool v4 = (p[0] >> 4) == 4;
  const std::size_t l4 = v4 ? (p[0] & 0x0f) * 4u : 40u;
  if (v4 && reference_checksum(p, 0, l4) != 0) return false;
  const std::uint8_t protocol = v4 ? p[9] : p[6];
  const std::size_t end = v4 ? get16(p, 2) : 40u + get16(p, 4);
  if (protocol == 1) return reference_checksum(p, l4, end) == 0;
  if (protocol == 17 && v4 && get16(p, l4 + 6) == 0) return true;
  std::uint32_t sum = 0;
  const std::size_t size = v4 ? 4 : 16, src = v4 ? 12 : 8;
  for (std::size_t i = src; i < src + 2 * size; i += 2) sum += get16(p, i);
  sum += protocol;
  sum += static_cast<std::uint32_t>(end - l4);
  return reference_checksum(p, l4, end, sum) == 0;
}

TEST(Checksum, Rfc1071HeaderExample) {
  // The IPv4 header of a well-known worked example: 192.168.0.1 -> 192.168.0.199, UDP.
  Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                  0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(static_cast<std::uint16_t>(~packet::sum_words(header)), 0xb861);
  header[10] = 0xb8;
  header[11] = 0x61;
  EXPECT_EQ(packet::sum_words(header), 0xffff);
}

TEST(Checksum, Rfc1624IncrementalUpdateGivesZeroNotAllOnes) {
  // RFC 1624 section 4: HC 0xDD2F, a field 0x5555 becomes 0x3285; equation 3 yields 0x0000
  // where the older equation 2 gave the wrong 0xFFFF.
  std::uint8_t check[2] = {0xdd, 0x2f};
  const std::uint8_t before[2] = {0x55, 0x55};
  const std::uint8_t after[2] = {0x32, 0x85};
  packet::adjust_checksum(check, before, after);
  EXPECT_EQ(check[0], 0x00);
  EXPECT_EQ(check[1], 0x00);
}

TEST(Checksum, OddLengthPadsTheLastByte) {
  const Bytes data = {0x01, 0x02, 0x03};
  EXPECT_EQ(packet::sum_words(data), 0x0102 + 0x0300);
}

struct ParseCase {
  const char* name;
  Bytes packet;
  std::uint8_t version, protocol;
  std::uint16_t sport, dport;
  std::size_t payload_size;
};

TEST(Parse, KnownPackets) {
  const ParseCase cases[] = {
      {"v4 tcp syn", tcp_packet("172.19.0.1", 40000, "93.184.216.34", 443, packet::kTcpSyn), 4, 6, 40000, 443, 0},
      {"v6 tcp data", tcp_packet("fdfe:dcba:9876::1", 40001, "2606:2800:220:1::1", 80, 0x18, "GET / HTTP/1.1\r\n"), 6,
       6, 40001, 80, 16},
      {"v4 udp dns", udp_packet("172.19.0.1", 5353, "8.8.8.8", 53, "query"), 4, 17, 5353, 53, 5},
      {"v6 udp", udp_packet("fdfe:dcba:9876::1", 1234, "2001:db8::53", 53, ""), 6, 17, 1234, 53, 0},
      {"v4 echo", echo_request("172.19.0.1", "172.19.0.2"), 4, 1, 0, 0, 5},
      {"v6 echo", echo_request("fdfe:dcba:9876::1", "fdfe:dcba:9876::2"), 6, 58, 0, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(reference_valid(c.packet));
    const auto p = packet::parse(c.packet);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->version, c.version);
    EXPECT_EQ(p->protocol, c.protocol);
    EXPECT_EQ(p->source_port, c.sport);
    EXPECT_EQ(p->destination_port, c.dport);
    EXPECT_EQ(p->length, c.packet.size());
    EXPECT_EQ(p->length - p->payload, c.payload_size);
    EXPECT_FALSE(p->fragment);
    EXPECT_TRUE(packet::checksums_valid(c.packet));
  }
}

TEST(Parse, ExtraBytesAfterThePacketAreNotPartOfIt) {
  Bytes p = udp_packet("10.0.0.1", 1, "10.0.0.2", 2, "abc");
  const std::size_t size = p.size();
  p.resize(size + 10, 0xee);
  const auto parsed = packet::parse(p);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->length, size);
}

TEST(Parse, RefusesMalformedAndUncarriedPackets) {
  const Bytes syn = tcp_packet("10.0.0.1", 1000, "10.0.0.2", 80, packet::kTcpSyn);
  struct Case {
    const char* name;
    Bytes packet;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"version 5", [&] {
                     Bytes b = syn;
                     b[0] = 0x55;
                     return b;
                   }()});
  cases.push_back({"header shorter than 20", [&] {
                     Bytes b = syn;
                     b[0] = 0x44;
                     return b;
                   }()});
  cases.push_back({"total length beyond the buffer", [&] {
                     Bytes b = syn;
                     put16(b, 2, 200);
                     return b;
                   }()});
  cases.push_back({"truncated tcp header", Bytes(syn.begin(), syn.begin() + 30)});
  cases.push_back({"tcp data offset below 5", [&] {
                     Bytes b = syn;
                     b[32] = 0x40;
                     return b;
                   }()});
  cases.push_back({"tcp data offset beyond the packet", [&] {
                     Bytes b = syn;
                     b[32] = 0xf0;
                     return b;
                   }()});
  cases.push_back({"udp length beyond the packet", [&] {
                     Bytes b = udp_packet("10.0.0.1", 1, "10.0.0.2", 2, "x");
                     put16(b, 24, 100);
                     return b;
                   }()});
  cases.push_back({"v6 shorter than its header", Bytes(39, 0x60)});
  cases.push_back({"v6 hop-by-hop extension header", [&] {
                     Bytes b = udp_packet("fd00::1", 1, "fd00::2", 2, "x");
                     b[6] = 0;
                     return b;
                   }()});
  cases.push_back({"igmp", [&] {
                     Bytes b = syn;
                     b[9] = 2;
                     return b;
                   }()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(packet::parse(c.packet));
  }
}

TEST(Parse, MarksFragments) {
  for (const std::uint16_t field : {0x2000, 0x0010, 0x2010}) {  // more fragments, offset, both
    Bytes b = udp_packet("10.0.0.1", 1, "10.0.0.2", 2, "x");
    put16(b, 6, field);
    const auto p = packet::parse(b);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->fragment) << field;
  }
}

TEST(Rewrite, KeepsEveryChecksumRight) {
  struct Case {
    const char* name;
    Bytes packet;
    const char* source;
    std::uint16_t sport;
    const char* destination;
    std::uint16_t dport;
  };
  const Case cases[] = {
      {"v4 tcp", tcp_packet("172.19.0.1", 40000, "93.184.216.34", 443, packet::kTcpSyn, "hello"), "172.19.0.2", 1024,
       "172.19.0.1", 38211},
      {"v4 tcp back", tcp_packet("172.19.0.1", 38211, "172.19.0.2", 1024, 0x12), "93.184.216.34", 443, "172.19.0.1",
       40000},
      {"v6 tcp", tcp_packet("fdfe:dcba:9876::1", 50000, "2606:2800:220:1::1", 443, 0x10, "x"), "fdfe:dcba:9876::2",
       65535, "fdfe:dcba:9876::1", 1},
      {"v4 udp", udp_packet("10.1.2.3", 9, "10.3.2.1", 7, "datagram"), "192.168.255.255", 65535, "0.0.0.0", 0},
      {"v6 udp", udp_packet("2001:db8::1", 9, "2001:db8::2", 7, "odd"), "ffff::ffff", 12345, "::1", 54321},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = c.packet;
    const auto p = packet::parse(b);
    ASSERT_TRUE(p);
    packet::rewrite(b, *p, addr(c.source), c.sport, addr(c.destination), c.dport);
    EXPECT_TRUE(reference_valid(b));
    const auto q = packet::parse(b);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->source, addr(c.source));
    EXPECT_EQ(q->destination, addr(c.destination));
    EXPECT_EQ(q->source_port, c.sport);
    EXPECT_EQ(q->destination_port, c.dport);
  }
}

TEST(Rewrite, EqualsAPacketBuiltWithTheNewFields) {
  Bytes b = tcp_packet("172.19.0.1", 40000, "93.184.216.34", 443, packet::kTcpSyn, "payload");
  const auto p = packet::parse(b);
  ASSERT_TRUE(p);
  packet::rewrite(b, *p, addr("172.19.0.2"), 1500, addr("172.19.0.1"), 41000);
  EXPECT_EQ(b, tcp_packet("172.19.0.2", 1500, "172.19.0.1", 41000, packet::kTcpSyn, "payload"));
  Bytes u = udp_packet("fd00::1", 5000, "fd00::2", 53, "q");
  const auto pu = packet::parse(u);
  ASSERT_TRUE(pu);
  packet::rewrite(u, *pu, addr("2001:db8::9"), 53, addr("fd00::1"), 5000);
  EXPECT_EQ(u, udp_packet("2001:db8::9", 53, "fd00::1", 5000, "q"));
}

TEST(Rewrite, LeavesAMissingUdpChecksumMissing) {
  Bytes b = udp_packet("10.0.0.1", 1, "10.0.0.2", 2, "x");
  put16(b, 26, 0);  // IPv4 UDP without checksum
  const auto p = packet::parse(b);
  ASSERT_TRUE(p);
  packet::rewrite(b, *p, addr("10.9.9.9"), 3, addr("10.8.8.8"), 4);
  EXPECT_EQ(get16(b, 26), 0);
  EXPECT_TRUE(reference_valid(b));
}

// The device hands over TCP segments whose checksum it left to be completed (offload): the field
// holds the pseudo-header's sum only. After a rewrite it must hold the new pseudo-header's sum,
// so that completing it (summing the segment) gives a valid packet.
TEST(Rewrite, PartialChecksumFollowsThePseudoHeader) {
  for (const auto& [from, to, new_from, new_to] :
       {std::tuple{"172.19.0.1", "93.184.216.34", "172.19.0.2", "172.19.0.1"},
        std::tuple{"fdfe:dcba:9876::1", "2606:2800:220:1::1", "fdfe:dcba:9876::2", "fdfe:dcba:9876::1"}}) {
    SCOPED_TRACE(from);
    Bytes b = tcp_packet(from, 40000, to, 443, packet::kTcpAck, std::string(3000, 'z'));
    const bool v4 = (b[0] >> 4) == 4;
    const std::size_t l4 = v4 ? 20 : 40;
    auto pseudo_sum = [&](const Bytes& p) {
      std::uint32_t sum = 0;
      const std::size_t size = v4 ? 4 : 16, src = v4 ? 12 : 8;
      for (std::size_t i = src; i < src + 2 * size; i += 2) sum += get16(p, i);
      sum += 6 + static_cast<std::uint32_t>(p.size() - l4);
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      return static_cast<std::uint16_t>(sum);
    };
    put16(b, l4 + 16, pseudo_sum(b));
    const auto p = packet::parse(b);
    ASSERT_TRUE(p);
    packet::rewrite(b, *p, addr(new_from), 1024, addr(new_to), 38000, true);
    EXPECT_EQ(get16(b, l4 + 16), pseudo_sum(b));
    // What the kernel does with it: the sum over the segment from the field, complemented.
    const std::uint16_t partial = get16(b, l4 + 16);
    put16(b, l4 + 16, 0);
    put16(b, l4 + 16, reference_checksum(b, l4, b.size(), partial));
    EXPECT_TRUE(reference_valid(b));
  }
}

TEST(BuildUdp, RepliesAreValidPacketsFromTheGivenSender) {
  for (const auto& [from, to] :
       {std::pair{"8.8.8.8", "172.19.0.1"}, std::pair{"2001:4860:4860::8888", "fdfe:dcba:9876::1"}}) {
    SCOPED_TRACE(from);
    const std::string payload = "a reply of odd length";
    Bytes buffer(packet::kUdpHeadroom + payload.size());
    std::copy(payload.begin(), payload.end(), buffer.begin() + packet::kUdpHeadroom);
    const auto out = packet::build_udp(buffer, payload.size(), addr(from), 53, addr(to), 40000);
    const Bytes built(out.begin(), out.end());
    // The reference packet with the same fields; replies carry no IPv4 id and no DF flag.
    Bytes expected = udp_packet(from, 53, to, 40000, payload);
    if ((expected[0] >> 4) == 4) {
      put16(expected, 4, 0);
      put16(expected, 6, 0);
      put16(expected, 10, 0);
      put16(expected, 10, reference_checksum(expected, 0, 20));
    }
    EXPECT_EQ(built, expected);
    EXPECT_TRUE(reference_valid(built));
  }
}

TEST(EchoReply, AnswersRequestsOnly) {
  for (const auto& [from, to] :
       {std::pair{"172.19.0.1", "172.19.0.2"}, std::pair{"fdfe:dcba:9876::1", "fdfe:dcba:9876::2"}}) {
    SCOPED_TRACE(from);
    Bytes b = echo_request(from, to);
    const auto p = packet::parse(b);
    ASSERT_TRUE(p);
    ASSERT_TRUE(packet::echo_reply(b, *p));
    EXPECT_TRUE(reference_valid(b));
    const auto q = packet::parse(b);
    EXPECT_EQ(q->source, addr(to));
    EXPECT_EQ(q->destination, addr(from));
    EXPECT_EQ(b[q->l4], p->version == 4 ? 0 : 129);
    // A reply is not answered again.
    EXPECT_FALSE(packet::echo_reply(b, *q));
  }
}

TEST(Prefix, Membership) {
  struct Case {
    const char* address;
    const char* network;
    unsigned prefix;
    bool inside;
  };
  const Case cases[] = {
      {"172.19.0.2", "172.19.0.1", 30, true},
      {"172.19.0.4", "172.19.0.1", 30, false},
      {"10.255.0.1", "10.0.0.0", 8, true},
      {"11.0.0.1", "10.0.0.0", 8, false},
      {"1.2.3.4", "9.9.9.9", 0, true},
      {"1.2.3.4", "1.2.3.4", 32, true},
      {"1.2.3.5", "1.2.3.4", 32, false},
      {"fdfe:dcba:9876::3", "fdfe:dcba:9876::1", 126, true},
      {"fdfe:dcba:9876::4", "fdfe:dcba:9876::1", 126, false},
      {"1.2.3.4", "::", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packet::in_prefix(addr(c.address), addr(c.network), c.prefix), c.inside)
        << c.address << " in " << c.network;
  }
}

TEST(FarAddress, IsAnotherHostOfTheTunLink) {
  struct Case {
    const char* own;
    unsigned prefix;
    const char* far;
  };
  const Case cases[] = {
      {"172.19.0.1", 30, "172.19.0.2"}, {"172.19.0.2", 30, "172.19.0.1"},
      {"10.0.0.1", 24, "10.0.0.2"},     {"10.0.0.254", 24, "10.0.0.253"},
      {"10.0.0.0", 31, "10.0.0.1"},     {"10.0.0.1", 31, "10.0.0.0"},
      {"10.0.0.1", 32, "10.0.0.2"},     {"fdfe:dcba:9876::1", 126, "fdfe:dcba:9876::2"},
      {"fd00::ff", 120, "fd00::fe"},    {"10.0.0.255", 16, "10.0.1.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(far_address({asio::ip::make_address(c.own), c.prefix}).to_string(), c.far) << c.own << "/" << c.prefix;
  }
}

}  // namespace
}  // namespace pellix::core::stack
