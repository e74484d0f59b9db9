#pragma once
// The right to the tunnel of this network namespace. Policy rules and routes belong to the
// network namespace, not to a working folder or a cache file, so two cores there would share one
// set: the second would delete the first's rules as leftovers and leave its tunnel carrying
// nothing. Every core with a TUN holds this claim before it touches a rule, a route or a device,
// and a core that cannot get it ends at once, having changed nothing.
//
// The claim is an abstract unix socket name. Abstract names live in the network namespace (so
// cores in separate namespaces never meet), and the kernel releases the name with the socket
// when its process ends, however it ends (SIGKILL included): there is no stale lock to break.
#include <memory>

namespace pellix::core::tun {

class TunnelClaim {
 public:
  explicit TunnelClaim(int fd) : fd_(fd) {}
  ~TunnelClaim();
  TunnelClaim(const TunnelClaim&) = delete;
  TunnelClaim& operator=(const TunnelClaim&) = delete;

 private:
  int fd_;
};

// The text of the refusal when another process holds the claim.
inline constexpr const char* kTunnelTaken = "tun: another core runs a tunnel in this network namespace";

// This process's claim: taken on the first call, shared by every later caller while one holds
// it. Taking it removes the rules an earlier run left behind (no running core owns them now).
// Throws CoreError: kTunnelTaken when another process holds it, else the failure.
std::shared_ptr<TunnelClaim> claim_tunnel();

}  // namespace pellix::core::tun
