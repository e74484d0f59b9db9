#pragma once
// IP packets as the TUN device carries them (no link header): parsing of IPv4 and IPv6 with TCP,
// UDP and ICMP, rewriting of addresses and ports with incremental checksum updates (RFC 1624),
// and building of UDP replies and ICMP echo replies. Everything works in place on the caller's
// buffer and allocates nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/asio.h"

namespace pellix::core::stack::packet {

inline constexpr std::uint8_t kIcmp = 1;
inline constexpr std::uint8_t kTcp = 6;
inline constexpr std::uint8_t kUdp = 17;
inline constexpr std::uint8_t kIcmp6 = 58;
inline constexpr std::uint8_t kIpv6Fragment = 44;  // the IPv6 fragment header's "next header" number

inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpAck = 0x10;

// Room to keep in front of a UDP payload so that build_udp can put the headers before it.
inline constexpr std::size_t kUdpHeadroom = 40 + 8;

// An address in network order, 4 or 16 bytes used.
struct Address {
  std::uint8_t family = 4;  // 4 or 6
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size() const { return family == 4 ? 4 : 16; }
  bool operator==(const Address& other) const { return family == other.family && bytes == other.bytes; }
  static Address from(const asio::ip::address& a);
  asio::ip::address to_asio() const;
};

// What parse found in a packet; offsets index the packet.
struct Parsed {
  std::uint8_t version = 0;   // 4 or 6
  std::uint8_t protocol = 0;  // the transport header's protocol number
  std::size_t l4 = 0;         // offset of the transport header
  std::size_t length = 0;     // the packet's length as its header states (<= the buffer)
  // A piece of a fragmented datagram: an IPv4 packet with more-fragments or an offset, or an
  // IPv6 packet whose fragment header follows the fixed header. Then `l4` is where the piece's
  // data starts, `protocol` is the datagram's transport protocol as this piece states it, and
  // no transport field is parsed.
  bool fragment = false;
  std::uint32_t fragment_id = 0;      // 16 bits in IPv4, 32 in IPv6
  std::uint32_t fragment_offset = 0;  // in bytes, within the datagram's fragmentable part
  bool more_fragments = false;
  Address source;
  Address destination;
  std::uint16_t source_port = 0;       // TCP and UDP
  std::uint16_t destination_port = 0;  // TCP and UDP
  std::uint8_t tcp_flags = 0;          // TCP
  std::size_t payload = 0;             // offset of the transport payload (TCP, UDP)
};

// Parses one packet; nullopt when it is truncated, malformed or of a kind the stack does not
// carry (IPv6 extension headers other than a fragment header right after the fixed header,
// unknown versions).
std::optional<Parsed> parse(std::span<const std::uint8_t> packet);

// The Internet checksum over `data` (RFC 1071), folded, not complemented, starting from `sum`.
std::uint32_t sum_words(std::span<const std::uint8_t> data, std::uint32_t sum = 0);
std::uint16_t fold(std::uint32_t sum);

// Replaces the 16-bit checksum at `check` after the bytes `before` became `after` (even,
// equal lengths): RFC 1624 equation 3.
void adjust_checksum(std::uint8_t* check, std::span<const std::uint8_t> before, std::span<const std::uint8_t> after);

// Rewrites a TCP or UDP packet's addresses and ports, updating the IPv4 header checksum and the
// transport checksum incrementally. The new addresses must be of the packet's family.
// `partial_checksum`: the packet came from the device with its transport checksum left to be
// completed (checksum offload): the field then holds only the pseudo-header's sum, not
// complemented, and the ports are not in it.
void rewrite(std::span<std::uint8_t> packet, const Parsed& parsed, const Address& source, std::uint16_t source_port,
             const Address& destination, std::uint16_t destination_port, bool partial_checksum = false);

// Writes IP and UDP headers in front of a payload that already sits at buffer[kUdpHeadroom...]
// and returns the whole packet (a subspan of buffer). Checksums are computed in full.
std::span<std::uint8_t> build_udp(std::span<std::uint8_t> buffer, std::size_t payload_size, const Address& source,
                                  std::uint16_t source_port, const Address& destination,
                                  std::uint16_t destination_port);

// Turns an ICMP/ICMPv6 echo request into its reply in place; false when it is not an echo
// request.
bool echo_reply(std::span<std::uint8_t> packet, const Parsed& parsed);

// Turns a TCP segment into the RST that refuses it, in place at the start of the buffer,
// reset_size(version) bytes long: from its destination to its source, no options, no payload;
// as RFC 9293 answers a segment that finds no connection, at the sequence the segment
// acknowledges, or, when it carries no ACK, acknowledging its SYN, FIN and data. Checksums are
// computed in full.
void reset_reply(std::span<std::uint8_t> packet, const Parsed& parsed);
constexpr std::size_t reset_size(std::uint8_t version) { return version == 4 ? 20 + 20 : 40 + 20; }

// Whether every checksum of the packet (IPv4 header, TCP/UDP/ICMP) is right.
bool checksums_valid(std::span<const std::uint8_t> packet);

// Whether `address` lies in `network`/`prefix` (same family).
bool in_prefix(const Address& address, const Address& network, unsigned prefix);

}  // namespace pellix::core::stack::packet
