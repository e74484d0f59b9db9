#pragma once
// The stream every stream outbound runs its protocol on, built the one way for all of them: TCP
// through the dialer (or a SIP003 plugin's local port), then TLS when the options enable it,
// then the transport (WebSocket or HTTP/2). A protocol sees only the Stream at the top.
#include <memory>
#include <vector>

#include "common/types.h"
#include "config/config.h"
#include "net/dialer.h"
#include "outbound/sip003.h"
#include "transport/h2.h"
#include "transport/ws.h"

namespace pellix::core::outbound {

class Carrier {
 public:
  // `dialer` must outlive this object. Throws CoreError for transport options it cannot use (a
  // header name that holds a line break).
  Carrier(config::CarrierOptions options, net::Dialer& dialer);

  // A stream ready for the protocol's first byte. Throws CoreError when any layer fails.
  awaitable<std::unique_ptr<Stream>> connect();

  // The same with the address its TCP connection reached (the unspecified address through a
  // plugin): a SOCKS5 server's UDP relay usually sits there.
  struct Reached {
    std::unique_ptr<Stream> stream;
    asio::ip::address address;
  };
  awaitable<Reached> connect_reaching();

  const Destination& server() const { return options_.server; }

  // Where a plugin connects by itself, outside the dialer (empty without a plugin).
  std::vector<Destination> helper_servers() const;

 private:
  config::CarrierOptions options_;
  net::Dialer& dialer_;
  transport::WsOptions ws_;
  transport::H2Options h2_;
  std::unique_ptr<Sip003Plugin> plugin_;
};

}  // namespace pellix::core::outbound
