#pragma once
// The TUN inbound: opens the device, sets its addresses and MTU, installs the policy routes
// (auto_route, strict_route), and turns the packets it reads into flows for the dispatcher.
// Everything it adds to the system dies with the device or is harmless once the device is gone;
// a start first takes the tunnel's claim (tun/claim.h) and then removes what an earlier run of
// its own left behind.
//
// A device taken away under the core (deleted by another program, moved to another namespace,
// set down, failing its reads) or its routes removed from our table leaves the rules leading into
// a table that carries nothing, so everything would go out directly while the core seemed to run:
// the inbound removes its rules at once and reports the loss, and the core ends.
#include <functional>
#include <memory>
#include <string>

#include "common/types.h"
#include "config/config.h"
#include "dns/dns.h"

namespace pellix::core::tun {

class TunInbound {
 public:
  virtual ~TunInbound() = default;
  // Starts reading packets. Throws CoreError with the reason when the device or a route cannot
  // be made; the text holds "access is denied" when the kernel refused it (EPERM, EACCES), and is
  // kTunnelTaken when another core runs a tunnel in this network namespace.
  virtual void start() = 0;
  virtual void stop() = 0;
};

// Called on the executor, at most once, when the started device is lost: its rules are gone by
// then, and the text names the interface and the cause ("tun: lost interface X: ...").
using LostHandler = std::function<void(const std::string& reason)>;

std::unique_ptr<TunInbound> make_tun_inbound(Executor executor, const config::TunInbound& options,
                                             Dispatcher& dispatcher, dns::DnsService* dns, LostHandler on_lost);

}  // namespace pellix::core::tun
