#pragma once
// The mixed inbound: one TCP listener on listen:listen_port that serves, told apart by the
// first byte, SOCKS5 (CONNECT and UDP ASSOCIATE) and HTTP proxy requests (CONNECT, and plain
// requests in absolute form, which are forwarded one request per connection to the target).
// Each accepted connection is handed to the dispatcher; the handshake has a time limit, so a
// client that never speaks costs nothing lasting.
//
// With users, every client logs in: SOCKS5 with user name and password (RFC 1929), HTTP with
// basic Proxy-Authorization (407 otherwise); other users of the machine reach a loopback port as
// well. A UDP association serves only the client that made it: the control connection's address,
// from the port the request named or else the one its first datagram came from. Names asked for
// are at most 253 bytes without control bytes, '/' or '@'.
#include <chrono>
#include <memory>

#include "common/types.h"
#include "config/config.h"

namespace pellix::core::inbound {

class MixedInbound {
 public:
  virtual ~MixedInbound() = default;
  // Binds and starts accepting. Throws CoreError when the address cannot be bound.
  virtual void start() = 0;
  virtual void stop() = 0;
  // The bound endpoint (the port the system chose for listen_port 0).
  virtual asio::ip::tcp::endpoint local_endpoint() const = 0;
};

struct MixedOptions {
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration udp_idle_timeout = std::chrono::minutes(1);
};

std::unique_ptr<MixedInbound> make_mixed_inbound(Executor executor, const config::MixedInbound& options,
                                                 Dispatcher& dispatcher, MixedOptions limits = {});

}  // namespace pellix::core::inbound
