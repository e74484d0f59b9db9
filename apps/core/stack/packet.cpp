#include "stack/packet.h"

#include <cstring>

namespace pellix::core::stack::packet {
namespace {

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Offsets of the addresses in each family's header.
std::size_t source_offset(std::uint8_t version) { return version == 4 ? 12 : 8; }
std::size_t destination_offset(std::uint8_t version) { return version == 4 ? 16 : 24; }

// The pseudo-header's sum for a transport segment of `length` bytes.
std::uint32_t pseudo_sum(const Address& source, const Address& destination, std::uint8_t protocol, std::size_t length) {
  std::uint32_t sum = sum_words({source.bytes.data(), source.size()});
  sum = sum_words({destination.bytes.data(), destination.size()}, sum);
  sum += protocol;
  sum += static_cast<std::uint32_t>(length >> 16);
  sum += static_cast<std::uint32_t>(length & 0xffff);
  return sum;
}

}  // namespace

Address Address::from(const asio::ip::address& a) {
  Address out;
  if (a.is_v4()) {
    out.family = 4;
    const auto b = a.to_v4().to_bytes();
    std::memcpy(out.bytes.data(), b.data(), 4);
  } else {
    out.family = 6;
    const auto b = a.to_v6().to_bytes();
    std::memcpy(out.bytes.data(), b.data(), 16);
  }
  return out;
}

asio::ip::address Address::to_asio() const {
  if (family == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), bytes.data(), 4);
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), bytes.data(), 16);
  return asio::ip::address_v6(b);
}

std::optional<Parsed> parse(std::span<const std::uint8_t> packet) {
  Parsed out;
  const std::uint8_t* p = packet.data();
  if (packet.empty()) return std::nullopt;
  out.version = p[0] >> 4;
  if (out.version == 4) {
    if (packet.size() < 20) return std::nullopt;
    const std::size_t ihl = (p[0] & 0x0fu) * 4u;
    const std::size_t total = load16(p + 2);
    if (ihl < 20 || total < ihl || total > packet.size()) return std::nullopt;
    const std::uint16_t fragment = load16(p + 6);
    out.fragment = (fragment & 0x2000) != 0 || (fragment & 0x1fff) != 0;
    out.fragment_id = load16(p + 4);
    out.fragment_offset = (fragment & 0x1fffu) * 8u;
    out.more_fragments = (fragment & 0x2000) != 0;
    out.protocol = p[9];
    out.l4 = ihl;
    out.length = total;
    out.source.family = out.destination.family = 4;
    std::memcpy(out.source.bytes.data(), p + 12, 4);
    std::memcpy(out.destination.bytes.data(), p + 16, 4);
  } else if (out.version == 6) {
    if (packet.size() < 40) return std::nullopt;
    const std::size_t total = 40u + load16(p + 4);
    if (total > packet.size()) return std::nullopt;
    out.protocol = p[6];
    out.l4 = 40;
    out.length = total;
    out.source.family = out.destination.family = 6;
    std::memcpy(out.source.bytes.data(), p + 8, 16);
    std::memcpy(out.destination.bytes.data(), p + 24, 16);
    if (out.protocol == kIpv6Fragment) {
      // Next header, reserved, offset (13 bits) with two reserved bits and M, identification.
      if (total < 48) return std::nullopt;
      const std::uint16_t field = load16(p + 42);
      out.fragment = true;
      out.protocol = p[40];
      out.l4 = 48;
      out.fragment_offset = field & 0xfff8u;
      out.more_fragments = (field & 1) != 0;
      out.fragment_id = static_cast<std::uint32_t>(load16(p + 44)) << 16 | load16(p + 46);
    }
  } else {
    return std::nullopt;
  }
  if (out.fragment) return out;
  const std::size_t l4 = out.l4;
  switch (out.protocol) {
    case kTcp: {
      if (l4 + 20 > out.length) return std::nullopt;
      const std::size_t offset = (p[l4 + 12] >> 4) * 4u;
      if (offset < 20 || l4 + offset > out.length) return std::nullopt;
      out.source_port = load16(p + l4);
      out.destination_port = load16(p + l4 + 2);
      out.tcp_flags = p[l4 + 13];
      out.payload = l4 + offset;
      return out;
    }
    case kUdp: {
      if (l4 + 8 > out.length) return std::nullopt;
      const std::size_t length = load16(p + l4 + 4);
      if (length < 8 || l4 + length > out.length) return std::nullopt;
      out.source_port = load16(p + l4);
      out.destination_port = load16(p + l4 + 2);
      out.payload = l4 + 8;
      out.length = l4 + length;  // drops any padding after the datagram
      return out;
    }
    case kIcmp:
    case kIcmp6:
      if (l4 + 8 > out.length) return std::nullopt;
      out.payload = l4 + 8;
      return out;
    default:
      return std::nullopt;
  }
}

std::uint32_t sum_words(std::span<const std::uint8_t> data, std::uint32_t sum) {
  std::uint64_t acc = sum;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n >= 2) {
    acc += static_cast<std::uint32_t>(p[0] << 8 | p[1]);
    p += 2;
    n -= 2;
  }
  if (n) acc += static_cast<std::uint32_t>(p[0] << 8);
  while (acc >> 32) acc = (acc & 0xffffffffu) + (acc >> 32);
  return fold(static_cast<std::uint32_t>(acc >> 16) + static_cast<std::uint32_t>(acc & 0xffff));
}

std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

void adjust_checksum(std::uint8_t* check, std::span<const std::uint8_t> before, std::span<const std::uint8_t> after) {
  std::uint32_t sum = static_cast<std::uint16_t>(~load16(check));
  for (std::size_t i = 0; i + 1 < before.size(); i += 2) {
    sum += static_cast<std::uint16_t>(~load16(before.data() + i));
    sum += load16(after.data() + i);
  }
  store16(check, static_cast<std::uint16_t>(~fold(sum)));
}

void rewrite(std::span<std::uint8_t> packet, const Parsed& parsed, const Address& source, std::uint16_t source_port,
             const Address& destination, std::uint16_t destination_port, bool partial_checksum) {
  std::uint8_t* p = packet.data();
  const std::size_t size = parsed.source.size();
  // Old and new values of everything the checksums cover that changes: addresses, then ports.
  std::uint8_t before[36], after[36];
  std::memcpy(before, p + source_offset(parsed.version), size);
  std::memcpy(before + size, p + destination_offset(parsed.version), size);
  std::memcpy(before + 2 * size, p + parsed.l4, 4);
  std::memcpy(after, source.bytes.data(), size);
  std::memcpy(after + size, destination.bytes.data(), size);
  store16(after + 2 * size, source_port);
  store16(after + 2 * size + 2, destination_port);
  const std::size_t covered = 2 * size + 4;

  std::uint8_t* check = p + parsed.l4 + (parsed.protocol == kTcp ? 16 : 6);
  const bool no_checksum = parsed.protocol == kUdp && parsed.version == 4 && load16(check) == 0;
  if (partial_checksum) {
    // A plain ones' complement sum: add the new addresses, take the old ones away.
    std::uint32_t sum = load16(check);
    for (std::size_t i = 0; i < 2 * size; i += 2) {
      sum += static_cast<std::uint16_t>(~load16(before + i));
      sum += load16(after + i);
    }
    store16(check, fold(sum));
  } else if (!no_checksum) {
    adjust_checksum(check, {before, covered}, {after, covered});
    // In UDP a computed zero is sent as all ones (zero means "no checksum").
    if (parsed.protocol == kUdp && load16(check) == 0) store16(check, 0xffff);
  }
  if (parsed.version == 4) adjust_checksum(p + 10, {before, 8}, {after, 8});
  std::memcpy(p + source_offset(parsed.version), after, size);
  std::memcpy(p + destination_offset(parsed.version), after + size, size);
  std::memcpy(p + parsed.l4, after + 2 * size, 4);
}

std::span<std::uint8_t> build_udp(std::span<std::uint8_t> buffer, std::size_t payload_size, const Address& source,
                                  std::uint16_t source_port, const Address& destination,
                                  std::uint16_t destination_port) {
  const std::size_t ip_size = source.family == 4 ? 20 : 40;
  const std::size_t start = kUdpHeadroom - ip_size - 8;
  std::uint8_t* p = buffer.data() + start;
  const std::size_t udp_length = 8 + payload_size;
  if (source.family == 4) {
    std::memset(p, 0, 20);
    p[0] = 0x45;
    store16(p + 2, static_cast<std::uint16_t>(20 + udp_length));
    p[8] = 64;
    p[9] = kUdp;
    std::memcpy(p + 12, source.bytes.data(), 4);
    std::memcpy(p + 16, destination.bytes.data(), 4);
    store16(p + 10, static_cast<std::uint16_t>(~sum_words({p, 20})));
  } else {
    std::memset(p, 0, 40);
    p[0] = 0x60;
    store16(p + 4, static_cast<std::uint16_t>(udp_length));
    p[6] = kUdp;
    p[7] = 64;
    std::memcpy(p + 8, source.bytes.data(), 16);
    std::memcpy(p + 24, destination.bytes.data(), 16);
  }
  std::uint8_t* u = p + ip_size;
  store16(u, source_port);
  store16(u + 2, destination_port);
  store16(u + 4, static_cast<std::uint16_t>(udp_length));
  store16(u + 6, 0);
  std::uint16_t check =
      static_cast<std::uint16_t>(~sum_words({u, udp_length}, pseudo_sum(source, destination, kUdp, udp_length)));
  if (check == 0) check = 0xffff;
  store16(u + 6, check);
  return buffer.subspan(start, ip_size + udp_length);
}

bool echo_reply(std::span<std::uint8_t> packet, const Parsed& parsed) {
  std::uint8_t* p = packet.data();
  std::uint8_t* icmp = p + parsed.l4;
  std::uint8_t reply_type = 0;
  if (parsed.version == 4 && parsed.protocol == kIcmp && icmp[0] == 8) {
    reply_type = 0;
  } else if (parsed.version == 6 && parsed.protocol == kIcmp6 && icmp[0] == 128) {
    reply_type = 129;
  } else {
    return false;
  }
  const std::uint8_t before[2] = {icmp[0], icmp[1]};
  const std::uint8_t after[2] = {reply_type, icmp[1]};
  adjust_checksum(icmp + 2, before, after);
  icmp[0] = reply_type;
  // Swapping the addresses leaves both the IPv4 header's and ICMPv6's pseudo-header sums as
  // they were.
  const std::size_t size = parsed.source.size();
  std::memcpy(p + source_offset(parsed.version), parsed.destination.bytes.data(), size);
  std::memcpy(p + destination_offset(parsed.version), parsed.source.bytes.data(), size);
  return true;
}

void reset_reply(std::span<std::uint8_t> packet, const Parsed& parsed) {
  std::uint8_t* p = packet.data();
  const std::uint8_t* tcp = p + parsed.l4;
  const std::uint32_t seq = static_cast<std::uint32_t>(load16(tcp + 4)) << 16 | load16(tcp + 6);
  const std::uint32_t ack = static_cast<std::uint32_t>(load16(tcp + 8)) << 16 | load16(tcp + 10);
  const std::uint8_t flags = parsed.tcp_flags;
  std::uint32_t length = static_cast<std::uint32_t>(parsed.length - parsed.payload);
  if (flags & kTcpSyn) ++length;
  if (flags & kTcpFin) ++length;
  const bool had_ack = (flags & kTcpAck) != 0;
  const std::uint32_t reply_seq = had_ack ? ack : 0;
  const std::uint32_t reply_ack = had_ack ? 0 : seq + length;

  const std::size_t ip_size = parsed.version == 4 ? 20 : 40;
  std::memset(p, 0, ip_size + 20);
  if (parsed.version == 4) {
    p[0] = 0x45;
    store16(p + 2, static_cast<std::uint16_t>(ip_size + 20));
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = kTcp;
    std::memcpy(p + 12, parsed.destination.bytes.data(), 4);
    std::memcpy(p + 16, parsed.source.bytes.data(), 4);
    store16(p + 10, static_cast<std::uint16_t>(~sum_words({p, 20})));
  } else {
    p[0] = 0x60;
    store16(p + 4, 20);
    p[6] = kTcp;
    p[7] = 64;
    std::memcpy(p + 8, parsed.destination.bytes.data(), 16);
    std::memcpy(p + 24, parsed.source.bytes.data(), 16);
  }
  std::uint8_t* t = p + ip_size;
  store16(t, parsed.destination_port);
  store16(t + 2, parsed.source_port);
  store16(t + 4, static_cast<std::uint16_t>(reply_seq >> 16));
  store16(t + 6, static_cast<std::uint16_t>(reply_seq));
  store16(t + 8, static_cast<std::uint16_t>(reply_ack >> 16));
  store16(t + 10, static_cast<std::uint16_t>(reply_ack));
  t[12] = 0x50;
  t[13] = had_ack ? kTcpRst : static_cast<std::uint8_t>(kTcpRst | kTcpAck);
  store16(t + 16,
          static_cast<std::uint16_t>(~sum_words({t, 20}, pseudo_sum(parsed.destination, parsed.source, kTcp, 20))));
}

bool checksums_valid(std::span<const std::uint8_t> packet) {
  const auto parsed = parse(packet);
  if (!parsed || parsed->fragment) return false;
  const std::uint8_t* p = packet.data();
  if (parsed->version == 4 && sum_words({p, parsed->l4}) != 0xffff) return false;
  const std::span<const std::uint8_t> segment{p + parsed->l4, parsed->length - parsed->l4};
  switch (parsed->protocol) {
    case kIcmp:
      return sum_words(segment) == 0xffff;
    case kUdp:
      if (parsed->version == 4 && load16(p + parsed->l4 + 6) == 0) return true;
      [[fallthrough]];
    case kTcp:
    case kIcmp6:
      return sum_words(segment, pseudo_sum(parsed->source, parsed->destination, parsed->protocol, segment.size())) ==
             0xffff;
    default:
      return false;
  }
}

bool in_prefix(const Address& address, const Address& network, unsigned prefix) {
  if (address.family != network.family) return false;
  const unsigned bits = static_cast<unsigned>(address.size() * 8);
  if (prefix > bits) prefix = bits;
  const unsigned whole = prefix / 8;
  if (std::memcmp(address.bytes.data(), network.bytes.data(), whole) != 0) return false;
  const unsigned rest = prefix % 8;
  if (rest == 0) return true;
  const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address.bytes[whole] & mask) == (network.bytes[whole] & mask);
}

}  // namespace pellix::core::stack::packet
