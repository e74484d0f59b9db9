#pragma once
// The packet stack behind the TUN device. TCP goes through the kernel's own TCP: TcpNat turns
// each new connection towards a listener of ours on the TUN's address, and every accepted
// connection becomes a Stream for the dispatcher. UDP datagrams are grouped by their source
// (one association per source, as a NAT would) and carried through Dispatcher::open_packet;
// replies come back as IP packets from the address that sent them, whatever their size (the kernel
// takes a packet larger than the TUN's MTU from it whole). A full UDP table gives up fresh flows
// before answered ones and those before flows that talk both ways. IP fragments are put back
// together first (reassembly.h). With DNS hijack every UDP and TCP packet to port 53 is
// answered by the DNS service. ICMP echo to the TUN's link is answered.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/asio.h"
#include "common/types.h"
#include "config/config.h"
#include "dns/dns.h"

namespace pellix::core::stack {

// What the device told of a packet it handed over, given back with the packet when the stack
// forwards it: the device's own header (segmentation and checksum offload), opaque here, and
// whether the transport checksum is left to be completed.
struct PacketInfo {
  bool partial_checksum = false;
  const std::uint8_t* device_header = nullptr;
};

// Where the stack's packets go: the TUN device. Called from the device's thread and the
// executor's.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // Writes one IP packet; a failure drops the packet. `device_header`: the header the device
  // gave with the packet this one was rewritten from; nullptr for a packet the stack built
  // (complete checksums, no segmentation).
  virtual void write_packet(std::span<const std::uint8_t> packet, const std::uint8_t* device_header) = 0;
};

struct StackOptions {
  std::string tag;                 // the inbound's tag for the metadata
  std::optional<config::Cidr> v4;  // the TUN's IPv4 address and prefix
  std::optional<config::Cidr> v6;  // the TUN's IPv6 address and prefix
  bool dns_hijack = false;
};

// Flow bounds and idle times.
inline constexpr std::size_t kMaxTcpFlows = 32768;  // per family
inline constexpr std::size_t kMaxUdpFlows = 4096;
inline constexpr std::size_t kMaxUdpQueue = 256;  // datagrams waiting per UDP flow
inline constexpr std::size_t kMaxDnsInFlight = 512;
inline constexpr std::chrono::seconds kUdpIdleTimeout{60};
inline constexpr std::chrono::seconds kDnsTcpIdleTimeout{30};

class Stack {
 public:
  virtual ~Stack() = default;
  // Opens the listeners on the TUN's addresses (which must be assigned already). Throws.
  virtual void start() = 0;
  // One packet read from the TUN; the buffer may be rewritten and written back. Called from the
  // device's own thread (one at a time), between start() and stop(): TCP and ICMP are handled
  // there (the relay of the connections stays on the executor), UDP and DNS are handed to the
  // executor.
  virtual void input(std::span<std::uint8_t> packet, const PacketInfo& info) = 0;
  // Closes the listeners and every flow.
  virtual void stop() = 0;
};

// The second address on the TUN's link that the TCP translation uses as the source of the
// connections it hands to the kernel: the next address after the TUN's own within its prefix
// (the one before when the next is the prefix's last).
asio::ip::address far_address(const config::Cidr& tun);

std::shared_ptr<Stack> make_stack(Executor executor, StackOptions options, Dispatcher& dispatcher, dns::DnsService* dns,
                                  std::shared_ptr<PacketWriter> writer);

}  // namespace pellix::core::stack
