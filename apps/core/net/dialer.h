#pragma once
// How the core's own connections leave the machine. Every socket it opens for an outbound or
// for DNS carries the routing mark that the TUN's policy routes exempt, so it never loops back
// into the core's own device; with `auto_detect_interface` it is also bound to the interface of
// the default route, which the dialer follows as it changes.
#include <cstdint>
#include <string_view>

#include "common/asio.h"
#include "common/types.h"

namespace pellix::core::net {

// The mark on every socket of the core's own (exempted by the TUN's policy routes).
inline constexpr std::uint32_t kRoutingMark = 0x2023;

class Dialer {
 public:
  virtual ~Dialer() = default;
  // A TCP connection to host:port; a name is resolved through the resolver given at creation
  // (each address tried in turn). Throws on failure.
  virtual awaitable<asio::ip::tcp::socket> connect_tcp(const Destination& to) = 0;
  // An unconnected UDP socket, marked and bound like connect_tcp's, of the family of `peer`.
  virtual asio::ip::udp::socket open_udp(const asio::ip::address& peer) = 0;
  // Resolves a destination's name to addresses (the address itself when it has none).
  virtual awaitable<std::vector<asio::ip::address>> resolve(const Destination& to) = 0;
};

}  // namespace pellix::core::net
