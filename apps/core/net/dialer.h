#pragma once
// How the core's own connections leave the machine. Every socket it opens for an outbound or
// for DNS carries the routing mark that the TUN's policy routes exempt, so it never loops back
// into the core's own device; with `auto_detect_interface` it is also bound to the interface of
// the default route, which the dialer follows as it changes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/asio.h"
#include "common/types.h"

namespace pellix::core::net {

// The mark on every socket of the core's own (exempted by the TUN's policy routes).
inline constexpr std::uint32_t kRoutingMark = 0x2023;

// How long one address may take to accept a TCP connection before the next is tried.
inline constexpr std::chrono::seconds kConnectTimeout{10};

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
  // Replaces the resolver for names (the DNS service is built after the dialer it uses).
  virtual void set_resolver(NameResolver* /*resolver*/) {}
};

// The dialer of the running core. `resolver` may be nullptr (then set_resolver, or the system's
// resolver for names). With `auto_detect_interface` it reads the default route's interface now
// (so create it before any route of the core's own exists) and follows route changes through a
// netlink monitor for as long as it lives.
std::unique_ptr<Dialer> make_dialer(Executor executor, NameResolver* resolver, bool auto_detect_interface);

// Marks a socket with kRoutingMark and binds it to `interface_name` when that is not empty.
// EPERM (a core without CAP_NET_ADMIN, where no policy route of ours exists either) is ignored;
// other failures throw.
void prepare_socket(int fd, std::string_view interface_name);

// The interface names of the main table's default routes (lowest metric) now, per family; empty
// when there is none. Reads the kernel's routes through netlink.
struct DefaultInterfaces {
  std::string v4;
  std::string v6;
};
DefaultInterfaces find_default_interfaces();

}  // namespace pellix::core::net
