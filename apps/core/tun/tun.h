#pragma once
// The TUN inbound: opens the device, sets its addresses and MTU, installs the policy routes
// (auto_route, strict_route), and turns the packets it reads into flows for the dispatcher.
// Everything it adds to the system dies with the device or is harmless once the device is gone;
// a start first removes what an earlier run of its own left behind.
#include <memory>

#include "common/types.h"
#include "config/config.h"
#include "dns/dns.h"

namespace pellix::core::tun {

class TunInbound {
 public:
  virtual ~TunInbound() = default;
  // Starts reading packets. Throws CoreError with the reason when the device or a route cannot
  // be made; the text holds "access is denied" when the kernel refused it (EPERM, EACCES).
  virtual void start() = 0;
  virtual void stop() = 0;
};

std::unique_ptr<TunInbound> make_tun_inbound(Executor executor, const config::TunInbound& options,
                                             Dispatcher& dispatcher, dns::DnsService* dns);

}  // namespace pellix::core::tun
