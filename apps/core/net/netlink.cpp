#include "net/netlink.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "common/types.h"

namespace pellix::core::net::nl {

Sock connect_route_socket() {
  Sock sock(nl_socket_alloc());
  if (!sock) throw CoreError("netlink: out of memory");
  const int rc = nl_connect(sock.get(), NETLINK_ROUTE);
  if (rc < 0) throw CoreError(describe_failure("netlink: connect", rc));
  return sock;
}

std::string describe_failure(std::string_view what, int error) {
  // libnl folds EPERM and EACCES into NLE_PERM; NLE_NOACCESS is its own code for EACCES.
  if (error == -NLE_PERM || error == -NLE_NOACCESS) return fmt::format("{}: access is denied", what);
  return fmt::format("{}: {}", what, nl_geterror(error));
}

std::string describe_errno(std::string_view what, int error) {
  if (error == EPERM || error == EACCES) return fmt::format("{}: access is denied", what);
  return fmt::format("{}: {}", what, std::strerror(error));
}

}  // namespace pellix::core::net::nl
