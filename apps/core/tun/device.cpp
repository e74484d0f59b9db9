#include "tun/device.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/types.h"
#include "net/netlink.h"

namespace pellix::core::tun {

using net::nl::describe_errno;
using net::nl::describe_failure;

namespace {
constexpr unsigned kTransmitQueueLength = 8192;
}  // namespace

Device::Device(const std::string& name) {
  if (name.size() >= IFNAMSIZ) throw CoreError(fmt::format("tun: interface name \"{}\" is too long", name));
  fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw CoreError(describe_errno("open /dev/net/tun", errno));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd_, TUNSETIFF, &request) != 0) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw CoreError(describe_errno(fmt::format("create tun interface {}", name), error));
  }
  name_.assign(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
  int header_size = static_cast<int>(kHeaderSize);
  if (::ioctl(fd_, TUNSETVNETHDRSZ, &header_size) != 0) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw CoreError(describe_errno(fmt::format("tun interface {}: header size", name_), error));
  }
  // Without offload (an old kernel) the device still works, packet by packet.
  ::ioctl(fd_, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
  index_ = static_cast<int>(if_nametoindex(name_.c_str()));
  if (index_ == 0) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw CoreError(describe_errno(fmt::format("tun interface {}", name_), error));
  }
}

Device::~Device() {
  if (fd_ >= 0) ::close(fd_);
}

int Device::release_fd() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Device::configure(const std::vector<config::Cidr>& addresses, std::uint32_t mtu) {
  net::nl::Sock sock = net::nl::connect_route_socket();

  rtnl_link* raw_link = nullptr;
  int rc = rtnl_link_get_kernel(sock.get(), index_, nullptr, &raw_link);
  if (rc < 0) throw CoreError(describe_failure(fmt::format("tun interface {}", name_), rc));
  net::nl::Link link(raw_link);
  net::nl::Link change(rtnl_link_alloc());
  if (!change) throw CoreError("netlink: out of memory");
  rtnl_link_set_mtu(change.get(), mtu);
  // The kernel queues what its sockets send into the device until the core reads it; a burst of
  // a thousand new connections' SYN-ACKs overflows the default 500 and costs a retransmission
  // time-out each.
  rtnl_link_set_txqlen(change.get(), kTransmitQueueLength);
  rtnl_link_set_flags(change.get(), IFF_UP);
  rc = rtnl_link_change(sock.get(), link.get(), change.get(), 0);
  if (rc < 0) throw CoreError(describe_failure(fmt::format("set up tun interface {} (mtu {})", name_, mtu), rc));

  for (const auto& cidr : addresses) {
    const std::string text = fmt::format("{}/{}", cidr.network.to_string(), cidr.prefix);
    const int family = cidr.network.is_v4() ? AF_INET : AF_INET6;
    nl_addr* raw = nullptr;
    rc = nl_addr_parse(text.c_str(), family, &raw);
    if (rc < 0) throw CoreError(describe_failure(fmt::format("tun address {}", text), rc));
    net::nl::Addr local(raw);
    net::nl::RtAddr address(rtnl_addr_alloc());
    if (!address) throw CoreError("netlink: out of memory");
    rtnl_addr_set_ifindex(address.get(), index_);
    rtnl_addr_set_family(address.get(), family);
    rc = rtnl_addr_set_local(address.get(), local.get());
    if (rc < 0) throw CoreError(describe_failure(fmt::format("tun address {}", text), rc));
    rtnl_addr_set_prefixlen(address.get(), static_cast<int>(cidr.prefix));
    if (family == AF_INET6) rtnl_addr_set_flags(address.get(), IFA_F_NODAD);
    rc = rtnl_addr_add(sock.get(), address.get(), NLM_F_REPLACE);
    if (rc < 0) throw CoreError(describe_failure(fmt::format("add address {} to {}", text, name_), rc));
  }
}

}  // namespace pellix::core::tun
