#include "tun/claim.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/log.h"
#include "common/types.h"
#include "net/netlink.h"
#include "tun/routes.h"

namespace pellix::core::tun {
namespace {

// After the leading NUL of an abstract address; the name is exactly these bytes, no terminator.
constexpr std::string_view kClaimName = "pellix-core/tunnel";

}  // namespace

TunnelClaim::~TunnelClaim() { ::close(fd_); }

std::shared_ptr<TunnelClaim> claim_tunnel() {
  static std::mutex mutex;
  static std::weak_ptr<TunnelClaim> held;
  std::lock_guard lock(mutex);
  if (auto claim = held.lock()) return claim;

  // Close-on-exec: a plugin the core starts must not keep the name after the core has ended.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw CoreError(net::nl::describe_errno("tun: claim the tunnel", errno));
  auto claim = std::make_shared<TunnelClaim>(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, kClaimName.data(), kClaimName.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + kClaimName.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno == EADDRINUSE) throw CoreError(kTunnelTaken);
    throw CoreError(net::nl::describe_errno("tun: claim the tunnel", errno));
  }

  // Whatever rules of ours are there now, no running core owns them: an earlier run was killed.
  // They go first, whatever this run asks for.
  net::nl::Sock sock = net::nl::connect_route_socket();
  const int removed = remove_leftover_rules(sock.get());
  if (removed > 0) log::info("tun: removed {} routing rules left by an earlier run", removed);
  held = claim;
  return claim;
}

}  // namespace pellix::core::tun
