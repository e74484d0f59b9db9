#pragma once
// Packets for the stack's tests, built field by field with checksums computed from scratch
// (RFC 1071, independently of the code under test).
#include <cstdint>
#include <string>
#include <vector>

#include "common/asio.h"

namespace pellix::core::stack::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::uint16_t reference_checksum(const Bytes& data, std::size_t from, std::size_t to, std::uint32_t sum = 0) {
  for (std::size_t i = from; i < to; i += 2) {
    const std::uint32_t hi = data[i];
    const std::uint32_t lo = i + 1 < to ? data[i + 1] : 0;
    sum += hi << 8 | lo;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

inline void append_address(Bytes& b, const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto x = a.to_v4().to_bytes();
    b.insert(b.end(), x.begin(), x.end());
  } else {
    const auto x = a.to_v6().to_bytes();
    b.insert(b.end(), x.begin(), x.end());
  }
}

// An IP packet around a transport segment whose checksum field sits at `check` within it
// (none for ICMPv4, whose checksum leaves out the pseudo-header and is filled by the caller).
inline Bytes ip_packet(const std::string& source, const std::string& destination, std::uint8_t protocol, Bytes segment,
                       std::size_t check) {
  const auto src = asio::ip::make_address(source);
  const auto dst = asio::ip::make_address(destination);
  Bytes pseudo;
  append_address(pseudo, src);
  append_address(pseudo, dst);
  pseudo.push_back(0);
  pseudo.push_back(protocol);
  pseudo.push_back(static_cast<std::uint8_t>(segment.size() >> 8));
  pseudo.push_back(static_cast<std::uint8_t>(segment.size()));
  if (protocol != 1) {
    Bytes all = pseudo;
    all.insert(all.end(), segment.begin(), segment.end());
    std::uint16_t sum = reference_checksum(all, 0, all.size());
    if (protocol == 17 && sum == 0) sum = 0xffff;
    put16(segment, check, sum);
  }
  Bytes p;
  if (src.is_v4()) {
    p = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, protocol, 0, 0};
    put16(p, 2, static_cast<std::uint16_t>(20 + segment.size()));
    append_address(p, src);
    append_address(p, dst);
    put16(p, 10, reference_checksum(p, 0, 20));
  } else {
    p = {0x60, 0, 0, 0, 0, 0, protocol, 64};
    put16(p, 4, static_cast<std::uint16_t>(segment.size()));
    append_address(p, src);
    append_address(p, dst);
  }
  p.insert(p.end(), segment.begin(), segment.end());
  return p;
}

inline Bytes tcp_packet(const std::string& source, std::uint16_t sport, const std::string& destination,
                        std::uint16_t dport, std::uint8_t flags, const std::string& payload = {}) {
  Bytes s = {0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0x50, flags, 0xff, 0xff, 0, 0, 0, 0};
  put16(s, 0, sport);
  put16(s, 2, dport);
  s.insert(s.end(), payload.begin(), payload.end());
  return ip_packet(source, destination, 6, s, 16);
}

// A TCP segment with its sequence and acknowledgment numbers.
inline Bytes tcp_segment(const std::string& source, std::uint16_t sport, const std::string& destination,
                         std::uint16_t dport, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
                         const std::string& payload = {}) {
  Bytes s = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, flags, 0xff, 0xff, 0, 0, 0, 0};
  put16(s, 0, sport);
  put16(s, 2, dport);
  put16(s, 4, static_cast<std::uint16_t>(seq >> 16));
  put16(s, 6, static_cast<std::uint16_t>(seq));
  put16(s, 8, static_cast<std::uint16_t>(ack >> 16));
  put16(s, 10, static_cast<std::uint16_t>(ack));
  s.insert(s.end(), payload.begin(), payload.end());
  return ip_packet(source, destination, 6, s, 16);
}

inline Bytes udp_packet(const std::string& source, std::uint16_t sport, const std::string& destination,
                        std::uint16_t dport, const std::string& payload) {
  Bytes s(8);
  put16(s, 0, sport);
  put16(s, 2, dport);
  put16(s, 4, static_cast<std::uint16_t>(8 + payload.size()));
  s.insert(s.end(), payload.begin(), payload.end());
  return ip_packet(source, destination, 17, s, 6);
}

inline Bytes echo_request(const std::string& source, const std::string& destination) {
  const bool v6 = asio::ip::make_address(source).is_v6();
  Bytes s = {static_cast<std::uint8_t>(v6 ? 128 : 8), 0, 0, 0, 0x42, 0x42, 0, 7, 'p', 'i', 'n', 'g', '!'};
  if (!v6) put16(s, 2, reference_checksum(s, 0, s.size()));
  return ip_packet(source, destination, v6 ? 58 : 1, s, 2);
}

// One piece of a fragmented datagram, from scratch: an IPv4 header with the identification,
// more-fragments flag and offset set, or an IPv6 header followed by a fragment header whose
// next header is `protocol`. `offset` is in bytes (the field keeps offset / 8).
inline Bytes raw_fragment(const std::string& source, const std::string& destination, std::uint8_t protocol,
                          std::uint32_t id, std::size_t offset, const Bytes& data, bool more) {
  const auto src = asio::ip::make_address(source);
  const auto dst = asio::ip::make_address(destination);
  Bytes p;
  if (src.is_v4()) {
    p = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, protocol, 0, 0};
    put16(p, 2, static_cast<std::uint16_t>(20 + data.size()));
    put16(p, 4, static_cast<std::uint16_t>(id));
    put16(p, 6, static_cast<std::uint16_t>((more ? 0x2000 : 0) | ((offset / 8) & 0x1fff)));
    append_address(p, src);
    append_address(p, dst);
    put16(p, 10, reference_checksum(p, 0, 20));
  } else {
    p = {0x60, 0, 0, 0, 0, 0, 44, 64};
    put16(p, 4, static_cast<std::uint16_t>(8 + data.size()));
    append_address(p, src);
    append_address(p, dst);
    p.insert(p.end(), {protocol, 0, 0, 0, 0, 0, 0, 0});
    put16(p, 42, static_cast<std::uint16_t>(((offset / 8) << 3) | (more ? 1 : 0)));
    put16(p, 44, static_cast<std::uint16_t>(id >> 16));
    put16(p, 46, static_cast<std::uint16_t>(id));
  }
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// The piece [start, end) of an unfragmented packet's fragmentable part (what follows the fixed
// header), as the sender's kernel would cut it.
inline Bytes fragment_of(const Bytes& packet, std::size_t start, std::size_t end, bool more,
                         std::uint32_t id = 0x4242) {
  const bool v4 = (packet[0] >> 4) == 4;
  const std::size_t header = v4 ? (packet[0] & 0x0f) * 4u : 40u;
  const auto address = [&](std::size_t at) {
    if (v4) return asio::ip::address_v4({packet[at], packet[at + 1], packet[at + 2], packet[at + 3]}).to_string();
    asio::ip::address_v6::bytes_type b;
    for (std::size_t i = 0; i < 16; ++i) b[i] = packet[at + i];
    return asio::ip::address_v6(b).to_string();
  };
  const Bytes data(packet.begin() + static_cast<std::ptrdiff_t>(header + start),
                   packet.begin() + static_cast<std::ptrdiff_t>(header + end));
  return raw_fragment(address(v4 ? 12 : 8), address(v4 ? 16 : 24), v4 ? packet[9] : packet[6], id, start, data, more);
}

}  // namespace pellix::core::stack::testing
