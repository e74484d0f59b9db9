#include "tun/tun.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/log.h"
#include "net/netlink.h"
#include "stack/stack.h"
#include "tun/device.h"
#include "tun/routes.h"

namespace pellix::core::tun {
namespace {

// Packets read in one go before other work gets a turn.
constexpr int kReadBatch = 128;
// struct virtio_net_hdr's first byte, `flags` (linux/virtio_net.h does not compile as C++):
// VIRTIO_NET_HDR_F_NEEDS_CSUM.
constexpr std::uint8_t kNeedsChecksum = 1;
// A segment of up to 64 KiB after the device's header.
constexpr std::size_t kReadBufferSize = Device::kHeaderSize + 65536;

// The device's descriptor as the stack writes to it and the reader reads from it.
class DeviceIo final : public stack::PacketWriter {
 public:
  DeviceIo(Executor executor, int fd) : descriptor(std::move(executor), fd) {}
  void write_packet(std::span<const std::uint8_t> packet, const std::uint8_t* device_header) override {
    if (!descriptor.is_open()) return;
    // A packet the stack built goes with an empty header: complete checksums, one segment.
    static constexpr std::uint8_t kPlain[Device::kHeaderSize] = {};
    iovec parts[2] = {{const_cast<std::uint8_t*>(device_header ? device_header : kPlain), Device::kHeaderSize},
                      {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    for (;;) {
      const ssize_t n = ::writev(descriptor.native_handle(), parts, 2);
      if (n >= 0 || errno != EINTR) break;
    }
    // EAGAIN, ENOBUFS: the packet is dropped, as a congested link would; TCP sends it again.
  }
  asio::posix::stream_descriptor descriptor;
  std::shared_ptr<stack::Stack> stack;
  bool stopped = false;
};

class LinuxTun final : public TunInbound {
 public:
  LinuxTun(Executor executor, const config::TunInbound& options, Dispatcher& dispatcher, dns::DnsService* dns)
      : executor_(std::move(executor)), options_(options), dispatcher_(dispatcher), dns_(dns) {}

  ~LinuxTun() override { stop(); }

  void start() override {
    // Rules an earlier run of ours left (it was killed) go first, whatever this run asks for.
    {
      net::nl::Sock sock = net::nl::connect_route_socket();
      const int removed = remove_leftover_rules(sock.get());
      if (removed > 0) log::info("tun: removed {} routing rules left by an earlier run", removed);
    }
    Device device(options_.interface_name);
    device.configure(options_.address, options_.mtu);

    stack::StackOptions stack_options;
    stack_options.tag = options_.tag;
    for (const auto& cidr : options_.address) {
      auto& slot = cidr.network.is_v4() ? stack_options.v4 : stack_options.v6;
      if (!slot) slot = cidr;
    }
    stack_options.dns_hijack = options_.dns_mode == "hijack";

    io_ = std::make_shared<DeviceIo>(executor_, device.release_fd());
    io_->stack = stack::make_stack(executor_, stack_options, dispatcher_, dns_, *io_);
    try {
      io_->stack->start();
      if (options_.auto_route) {
        PolicyOptions policy;
        policy.ifindex = device.index();
        policy.ipv4 = stack_options.v4.has_value();
        policy.ipv6 = stack_options.v6.has_value();
        policy.strict = options_.strict_route;
        routes_.emplace(policy);
      }
    } catch (const std::exception& e) {
      stop();
      throw CoreError(fmt::format("tun: {}", e.what()));
    }
    log::info("tun: {} up (mtu {}{}{})", device.name(), options_.mtu, options_.auto_route ? ", auto_route" : "",
              options_.strict_route ? ", strict_route" : "");
    asio::co_spawn(executor_, read_loop(io_), asio::detached);
  }

  void stop() override {
    routes_.reset();
    if (!io_) return;
    io_->stopped = true;
    io_->stack->stop();
    boost::system::error_code ec;
    io_->descriptor.close(ec);
    io_.reset();
  }

 private:
  static awaitable<void> read_loop(std::shared_ptr<DeviceIo> io) {
    // One buffer for every packet: the stack rewrites it in place and writes it back.
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
    bool drained = true;
    while (!io->stopped) {
      boost::system::error_code ec;
      if (drained) {
        co_await io->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                           asio::redirect_error(use_awaitable, ec));
      } else {
        // The reactor only reports new readiness: a descriptor not read to EAGAIN must be read
        // again without waiting, after letting other work run.
        co_await asio::post(io->descriptor.get_executor(), asio::redirect_error(use_awaitable, ec));
      }
      if (io->stopped || ec) co_return;
      drained = false;
      for (int i = 0; i < kReadBatch && !io->stopped; ++i) {
        const ssize_t n = ::read(io->descriptor.native_handle(), buffer.get(), kReadBufferSize);
        if (n > 0) {
          if (static_cast<std::size_t>(n) <= Device::kHeaderSize) continue;
          stack::PacketInfo info;
          info.partial_checksum = (buffer[0] & kNeedsChecksum) != 0;
          info.device_header = buffer.get();
          io->stack->input({buffer.get() + Device::kHeaderSize, static_cast<std::size_t>(n) - Device::kHeaderSize},
                           info);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          drained = true;
          break;
        }
        log::error("tun: read: {}", n == 0 ? "device closed" : std::strerror(errno));
        co_return;
      }
    }
  }

  Executor executor_;
  config::TunInbound options_;
  Dispatcher& dispatcher_;
  dns::DnsService* dns_;
  std::optional<PolicyRoutes> routes_;
  std::shared_ptr<DeviceIo> io_;
};

}  // namespace

std::unique_ptr<TunInbound> make_tun_inbound(Executor executor, const config::TunInbound& options,
                                             Dispatcher& dispatcher, dns::DnsService* dns) {
  return std::make_unique<LinuxTun>(std::move(executor), options, dispatcher, dns);
}

}  // namespace pellix::core::tun
