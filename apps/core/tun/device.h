#pragma once
// A TUN device of ours: opened non-persistent (it vanishes with its last descriptor, taking its
// addresses and routes with it), with its addresses, MTU and up state set through netlink.
#include <string>
#include <vector>

#include "common/asio.h"
#include "config/config.h"

namespace pellix::core::tun {

class Device {
 public:
  // Opens /dev/net/tun as `name` (empty: the kernel's choice), IFF_TUN | IFF_NO_PI, non-blocking,
  // with a virtio-net header before every packet (IFF_VNET_HDR) and TCP segmentation and
  // checksum offload on: the kernel hands over and takes TCP segments of up to 64 KiB, one read or
  // write for what would be dozens of packets at the link's MTU.
  // Throws CoreError ("... access is denied" on EPERM/EACCES).
  explicit Device(const std::string& name);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Sets the MTU, brings the link up and adds the addresses (IPv6 without duplicate address
  // detection, so that they are usable at once). Throws CoreError.
  void configure(const std::vector<config::Cidr>& addresses, std::uint32_t mtu);

  // The size of the header before each packet read or written.
  static constexpr std::size_t kHeaderSize = 10;  // struct virtio_net_hdr

  int fd() const { return fd_; }
  // Hands the descriptor over (the device lives as long as it stays open).
  int release_fd();
  const std::string& name() const { return name_; }
  int index() const { return index_; }

 private:
  int fd_ = -1;
  std::string name_;
  int index_ = 0;
};

}  // namespace pellix::core::tun
