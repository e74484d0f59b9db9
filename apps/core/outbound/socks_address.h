#pragma once
// The SOCKS5 address form (RFC 1928 section 5), which Shadowsocks uses as well: a type byte
// (1 IPv4, 3 name, 4 IPv6), the address (a name with a length byte first), the port in network
// order.
#include <optional>
#include <string>
#include <string_view>

#include "common/types.h"
#include "outbound/stream_io.h"

namespace pellix::core::outbound {

// Appends the address of `to`. Throws CoreError for a name longer than 255 bytes.
void put_socks_address(std::string& out, const Destination& to);

struct ParsedAddress {
  Destination destination;
  std::size_t size = 0;  // bytes the address took
};
// Reads an address at the start of `in`: nullopt when `in` is too short for it, CoreError when
// the type byte is unknown or a name is empty.
std::optional<ParsedAddress> parse_socks_address(std::string_view in);
// Reads one address off a handshake, as a SOCKS5 request or reply carries it: nullopt when the
// type byte is unknown (nothing after it is read), CoreError when the stream ends first or a name
// is empty.
awaitable<std::optional<Destination>> read_socks_address(HandshakeReader& reader);

}  // namespace pellix::core::outbound
