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

}  // namespace pellix::core::stack::testing
