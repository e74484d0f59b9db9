#include "stack/reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <tuple>

#include "testing/test_packets.h"

namespace pellix::core::stack {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = Reassembler::Clock;

Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 251);
  return b;
}
std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

// A UDP datagram as a program would send it, larger than a 1,400-byte MTU.
Bytes big_udp(bool v6, std::size_t payload = 3000) {
  return v6 ? udp_packet("fdfe:dcba:9876::1", 40000, "2602:f9f3:64:7::1", 51820, text(pattern(payload)))
            : udp_packet("172.19.0.1", 40000, "11.64.7.1", 51820, text(pattern(payload)));
}

std::size_t header_size(const Bytes& p) { return (p[0] >> 4) == 4 ? (p[0] & 0x0f) * 4u : 40u; }

// Feeds pieces in turn; returns what the last one completed (and fails on an earlier completion).
std::optional<Bytes> feed(Reassembler& r, const std::vector<Bytes>& pieces, Clock::time_point now = Clock::now()) {
  std::optional<Bytes> out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto parsed = packet::parse(pieces[i]);
    if (!parsed || !parsed->fragment) {
      ADD_FAILURE() << "piece " << i << " does not parse as a fragment";
      return std::nullopt;
    }
    auto whole = r.add(pieces[i], *parsed, now);
    if (whole && i + 1 < pieces.size()) {
      ADD_FAILURE() << "completed early, at piece " << i;
      return whole;
    }
    if (whole) out = std::move(*whole);
  }
  return out;
}

// The reassembled packet is the datagram that was sent: same transport bytes, a header that states
// them, every checksum right.
void expect_same_datagram(const Bytes& got, const Bytes& sent) {
  ASSERT_EQ(got.size(), sent.size());
  const std::size_t h = header_size(sent);
  ASSERT_EQ(header_size(got), h);
  EXPECT_TRUE(std::equal(got.begin() + static_cast<std::ptrdiff_t>(h), got.end(),
                         sent.begin() + static_cast<std::ptrdiff_t>(h)));
  if ((sent[0] >> 4) == 4) {
    EXPECT_EQ(get16(got, 2), sent.size());
    EXPECT_EQ(get16(got, 6) & 0x3fff, 0) << "no fragment fields left";
    EXPECT_TRUE(std::equal(got.begin() + 8, got.begin() + 10,
                           sent.begin() + 8));  // TTL, protocol
    EXPECT_TRUE(std::equal(got.begin() + 12, got.begin() + 20,
                           sent.begin() + 12));  // addresses
    EXPECT_EQ(reference_checksum(got, 0, 20), 0) << "header checksum";
  } else {
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 40, sent.begin())) << "the fixed header as sent";
  }
  EXPECT_TRUE(packet::checksums_valid(got));
  const auto parsed = packet::parse(got);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->fragment);
}

TEST(ParseFragments, ReadsBothFamiliesFragmentFields) {
  const Bytes v4 = raw_fragment("10.0.0.1", "10.0.0.2", 17, 0xbeef, 1480, pattern(16), true);
  const Bytes v6 = raw_fragment("fd00::1", "fd00::2", 17, 0xdeadbeef, 2960, pattern(8), false);
  const auto a = packet::parse(v4);
  const auto b = packet::parse(v6);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->fragment && b->fragment);
  EXPECT_EQ(a->fragment_id, 0xbeefu);
  EXPECT_EQ(b->fragment_id, 0xdeadbeefu);
  EXPECT_EQ(a->fragment_offset, 1480u);
  EXPECT_EQ(b->fragment_offset, 2960u);
  EXPECT_TRUE(a->more_fragments);
  EXPECT_FALSE(b->more_fragments);
  EXPECT_EQ(a->protocol, 17);
  EXPECT_EQ(b->protocol, 17) << "the protocol the fragment header names";
  EXPECT_EQ(a->l4, 20u);
  EXPECT_EQ(b->l4, 48u);
  EXPECT_EQ(b->length, 56u);
  // A fragment header cut short.
  Bytes short_header = v6;
  short_header.resize(44);
  put16(short_header, 4, 4);
  EXPECT_FALSE(packet::parse(short_header));
}

// Pieces put together in any order, repeated or not, give back the datagram that was sent.
TEST(Reassembly, AnyOrderGivesTheDatagramBack) {
  struct Case {
    const char* name;
    std::vector<std::array<std::size_t, 2>> ranges;  // [start, end) of the fragmentable part; the last ends it
  };
  // 3,008 bytes of UDP: pieces as the kernel cuts them at MTU 1,400 (1,376 and 1,352 of data).
  const std::size_t n = 3008;
  const Case cases[] = {
      {"in order (IPv4 at 1,400)", {{0, 1376}, {1376, 2752}, {2752, n}}},
      {"in order (IPv6 at 1,400)", {{0, 1352}, {1352, 2704}, {2704, n}}},
      {"reversed", {{2752, n}, {1376, 2752}, {0, 1376}}},
      {"last first", {{2752, n}, {0, 1376}, {1376, 2752}}},
      {"a middle piece repeated", {{0, 1376}, {1376, 2752}, {1376, 2752}, {2752, n}}},
      {"the last piece repeated", {{2752, n}, {0, 1376}, {2752, n}, {1376, 2752}}},
      {"many small pieces", {{0, 8}, {8, 512}, {512, 1024}, {1024, 1032}, {1032, 2048}, {2048, 3000}, {3000, n}}},
  };
  for (const bool v6 : {false, true}) {
    const Bytes sent = big_udp(v6);
    ASSERT_EQ(sent.size() - header_size(sent), n);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (v6 ? ", IPv6" : ", IPv4"));
      const std::size_t last_end =
          std::max_element(c.ranges.begin(), c.ranges.end(), [](auto& a, auto& b) { return a[1] < b[1]; })->at(1);
      std::vector<Bytes> pieces;
      for (const auto& [start, end] : c.ranges) pieces.push_back(fragment_of(sent, start, end, end != last_end));
      // A repeat is ignored and never completes the datagram twice: compare once.
      Reassembler r;
      std::optional<Bytes> whole;
      for (const Bytes& piece : pieces) {
        const auto parsed = packet::parse(piece);
        ASSERT_TRUE(parsed && parsed->fragment);
        if (auto got = r.add(piece, *parsed, Clock::now())) {
          ASSERT_FALSE(whole) << "completed twice";
          whole = std::move(got);
        }
      }
      ASSERT_TRUE(whole) << "never completed";
      expect_same_datagram(*whole, sent);
      EXPECT_EQ(r.pending(), 0u);
      EXPECT_EQ(r.bytes(), 0u);
    }
  }
}

// Pieces an attacker crafts, or a network that loses or mangles them: none completes a datagram
// (nothing is guessed), and after the time-out nothing of them is held.
TEST(Reassembly, RefusesCraftedPieces) {
  const std::size_t n = 3008;
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>(const Bytes& sent, bool v6)> pieces;
  };
  const auto cut = [](const Bytes& sent, std::vector<std::tuple<std::size_t, std::size_t, bool>> ranges) {
    std::vector<Bytes> out;
    for (const auto& [start, end, more] : ranges) out.push_back(fragment_of(sent, start, end, more));
    return out;
  };
  const Case cases[] = {
      {"the last piece never comes",
       [&](const Bytes& s, bool) {
         return cut(s, {{0, 1376, true}, {1376, 2752, true}});
       }},
      {"the first piece never comes",
       [&](const Bytes& s, bool) {
         return cut(s, {{1376, 2752, true}, {2752, n, false}});
       }},
      {"a hole in the middle",
       [&](const Bytes& s, bool) {
         return cut(s, {{0, 1000, true}, {2000, n, false}});
       }},
      // RFC 5722: an overlap discards the datagram, and the pieces that would have completed it
      // cleanly are refused after it.
      {"overlap, then every missing piece",
       [&](const Bytes& s, bool) {
         return cut(s, {{0, 1376, true}, {1368, 2752, true}, {1376, 2752, true}, {2752, n, false}});
       }},
      // Bytes enough for the whole, counting the overlap twice and leaving a hole as large.
      {"an overlap and a hole of its size",
       [&](const Bytes& s, bool) {
         return cut(s, {{0, 1376, true}, {1368, 2744, true}, {2752, n, false}});
       }},
      {"an overlap with the piece after, and a hole of its size",
       [&](const Bytes& s, bool) {
         return cut(s, {{1368, 2744, true}, {0, 1376, true}, {2752, n, false}});
       }},
      {"a piece inside another",
       [&](const Bytes& s, bool) {
         return cut(s, {{0, 1376, true}, {512, 1024, true}, {1376, n, false}});
       }},
      {"a piece covering two others",
       [&](const Bytes& s, bool) {
         return cut(s, {{0, 512, true}, {1024, 1376, true}, {256, 1376, true}, {1376, n, false}});
       }},
      {"same start, other length",
       [&](const Bytes& s, bool) {
         return cut(s, {{0, 1376, true}, {1376, 2000, true}, {1376, 2752, true}, {2752, n, false}});
       }},
      // The overlap that rewrites the ports (RFC 1858's attack) after the first piece passed.
      {"a second first piece with other ports",
       [&](const Bytes& s, bool) {
         Bytes forged = s;
         put16(forged, header_size(s), 53);
         std::vector<Bytes> out = cut(s, {{0, 1376, true}});
         out.push_back(fragment_of(forged, 0, 16, true));
         for (Bytes& b : cut(s, {{1376, n, false}})) out.push_back(b);
         return out;
       }},
      {"a tiny first piece of TCP",
       [&](const Bytes&, bool v6) {
         const Bytes tcp = v6 ? tcp_packet("fd00::1", 1, "fd00::2", 80, packet::kTcpSyn, text(pattern(100)))
                              : tcp_packet("10.0.0.1", 1, "10.0.0.2", 80, packet::kTcpSyn, text(pattern(100)));
         const std::size_t all = tcp.size() - header_size(tcp);
         return cut(tcp, {{0, 8, true}, {8, all, false}});
       }},
      {"two different ends",
       [&](const Bytes& s, bool) {
         return cut(s, {{2752, n, false}, {0, 1376, true}, {1376, 2752, false}});
       }},
      {"a piece past the end",
       [&](const Bytes& s, bool v6) {
         std::vector<Bytes> out = cut(s, {{2752, n, false}, {0, 1376, true}});
         out.push_back(raw_fragment(v6 ? "fdfe:dcba:9876::1" : "172.19.0.1", v6 ? "2602:f9f3:64:7::1" : "11.64.7.1", 17,
                                    0x4242, n, pattern(8), true));
         for (Bytes& b : cut(s, {{1376, 2752, true}})) out.push_back(b);
         return out;
       }},
      {"the end before pieces already past it",
       [&](const Bytes& s, bool) {
         return cut(s, {{2000, 2752, true}, {1376, 1600, false}, {0, 1376, true}});
       }},
      {"a total longer than 65,535",
       [&](const Bytes& s, bool v6) {
         std::vector<Bytes> out = cut(s, {{0, 1376, true}});
         const std::string src = v6 ? "fdfe:dcba:9876::1" : "172.19.0.1";
         const std::string dst = v6 ? "2602:f9f3:64:7::1" : "11.64.7.1";
         out.push_back(raw_fragment(src, dst, 17, 0x4242, 65528, pattern(16), false));
         return out;
       }},
      {"a piece whose length is no multiple of 8 before the end",
       [&](const Bytes& s, bool) {
         return cut(s, {{0, 1375, true}, {1376, n, false}});
       }},
  };
  for (const bool v6 : {false, true}) {
    const Bytes sent = big_udp(v6);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (v6 ? ", IPv6" : ", IPv4"));
      Reassembler r;
      const auto start = Clock::now();
      EXPECT_FALSE(feed(r, c.pieces(sent, v6), start));
      EXPECT_LE(r.pending(), 1u);
      r.expire(start + 5s);
      EXPECT_EQ(r.pending(), 0u);
      EXPECT_EQ(r.bytes(), 0u);
    }
  }
}

TEST(Reassembly, AMisalignedPieceIsDroppedAloneAndItsDatagramStillCompletes) {
  const Bytes sent = big_udp(false);
  Reassembler r;
  const std::optional<Bytes> whole = feed(
      r, {fragment_of(sent, 0, 1375, true), fragment_of(sent, 0, 1376, true), fragment_of(sent, 1376, 3008, false)});
  ASSERT_TRUE(whole);
  expect_same_datagram(*whole, sent);
}

TEST(Reassembly, AnAtomicIpv6FragmentIsTheDatagramItself) {
  // RFC 6946: offset 0 and no more fragments.
  const Bytes sent = big_udp(true, 100);
  Reassembler r;
  const std::optional<Bytes> whole = feed(r, {fragment_of(sent, 0, sent.size() - 40, false)});
  ASSERT_TRUE(whole);
  expect_same_datagram(*whole, sent);
  EXPECT_EQ(r.pending(), 0u);
}

TEST(Reassembly, AFragmentHeaderInsideAFragmentedDatagramIsRefused) {
  // The first piece's fragment header names another fragment header as what follows.
  Bytes inner = raw_fragment("fd00::1", "fd00::2", 17, 7, 0, pattern(64), false);
  const Bytes data(inner.begin() + 40, inner.end());
  Reassembler r;
  EXPECT_FALSE(feed(r, {raw_fragment("fd00::1", "fd00::2", packet::kIpv6Fragment, 9, 0, data, false)}));
}

TEST(Reassembly, DatagramsAreToldApartByAddressesIdentificationAndIpv4Protocol) {
  Reassembler r;
  const auto now = Clock::now();
  const std::string payload = text(pattern(2000));
  const Bytes a = udp_packet("10.0.0.1", 1, "10.0.0.9", 2, payload);
  const Bytes b = udp_packet("10.0.0.2", 1, "10.0.0.9", 2,
                             payload);  // another source, same id
  const Bytes c = udp_packet("10.0.0.1", 1, "10.0.0.9", 2, text(pattern(2000, 1)));
  // c's pieces carry another protocol number in IPv4: a datagram of its own.
  Bytes c_first = fragment_of(c, 0, 1000, true), c_last = fragment_of(c, 1000, c.size() - 20, false);
  for (Bytes* piece : {&c_first, &c_last}) {
    (*piece)[9] = 6;
    put16(*piece, 10, 0);
    put16(*piece, 10, reference_checksum(*piece, 0, 20));
  }
  const auto add = [&](const Bytes& piece) { return r.add(piece, *packet::parse(piece), now); };
  EXPECT_FALSE(add(fragment_of(a, 0, 1000, true)));
  EXPECT_FALSE(add(fragment_of(b, 0, 1000, true)));
  EXPECT_FALSE(add(c_first));
  EXPECT_FALSE(add(fragment_of(a, 0, 1000, true, 0x4243)));  // another identification
  EXPECT_EQ(r.pending(), 4u);
  const auto whole_b = add(fragment_of(b, 1000, b.size() - 20, false));
  ASSERT_TRUE(whole_b);
  expect_same_datagram(*whole_b, b);
  const auto whole_a = add(fragment_of(a, 1000, a.size() - 20, false));
  ASSERT_TRUE(whole_a);
  expect_same_datagram(*whole_a, a);
  EXPECT_TRUE(add(c_last));
  EXPECT_EQ(r.pending(), 1u);
}

TEST(Reassembly, FloodsStayWithinTheBoundsAndLaterDatagramsStillComplete) {
  const ReassemblyLimits limits{.max_bytes = 256 * 1024, .max_datagrams = 64, .max_pieces = 16, .timeout = 5s};
  const auto now = Clock::now();
  struct Case {
    const char* name;
    // The i-th piece of the flood.
    std::function<Bytes(std::uint32_t i)> piece;
  };
  const Case cases[] = {
      {"first pieces whose last never comes",
       [](std::uint32_t i) { return raw_fragment("11.64.0.2", "11.64.7.1", 17, i, 0, pattern(1376), true); }},
      {"last pieces far out, nothing before them",
       [](std::uint32_t i) { return raw_fragment("11.64.0.2", "11.64.7.1", 17, i, 64000, pattern(1000), false); }},
      {"tiny pieces of one datagram",
       [](std::uint32_t i) { return raw_fragment("11.64.0.2", "11.64.7.1", 17, 1, 8 + 16 * i, pattern(8), true); }},
      {"IPv6 pieces with new identifications",
       [](std::uint32_t i) {
         return raw_fragment("2602:f9f3:64::2", "2602:f9f3:64:7::1", 17, i, 1352, pattern(1352), true);
       }},
      {"overlapping pieces with new identifications",
       [](std::uint32_t i) {
         return raw_fragment("11.64.0.2", "11.64.7.1", 17, i / 2, (i % 2) * 8, pattern(1376), true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r(limits);
    for (std::uint32_t i = 0; i < 20000; ++i) {
      const Bytes piece = c.piece(i);
      EXPECT_FALSE(r.add(piece, *packet::parse(piece), now));
      ASSERT_LE(r.pending(), limits.max_datagrams);
      ASSERT_LE(r.bytes(), limits.max_bytes);
    }
    // A datagram of a program that speaks normally gets through right after.
    const Bytes sent = big_udp(false);
    const auto whole =
        feed(r, {fragment_of(sent, 0, 1376, true, 0x9999), fragment_of(sent, 1376, 3008, false, 0x9999)}, now);
    ASSERT_TRUE(whole);
    expect_same_datagram(*whole, sent);
    r.expire(now + limits.timeout);
    EXPECT_EQ(r.pending(), 0u);
    EXPECT_EQ(r.bytes(), 0u);
  }
}

TEST(Reassembly, ADatagramWaitsNoLongerThanTheTimeout) {
  const Bytes sent = big_udp(true);
  Reassembler r;
  const auto start = Clock::now();
  EXPECT_FALSE(feed(r, {fragment_of(sent, 0, 1352, true)}, start));
  r.expire(start + 4s);
  EXPECT_EQ(r.pending(), 1u) << "still within its time";
  // The rest, too late: the first piece is gone, so nothing completes.
  EXPECT_FALSE(feed(r, {fragment_of(sent, 1352, 2704, true), fragment_of(sent, 2704, 3008, false)}, start + 6s));
  EXPECT_EQ(r.pending(), 1u);
}

}  // namespace
}  // namespace pellix::core::stack
