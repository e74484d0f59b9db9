#include "tun/tun.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "common/log.h"
#include "net/netlink.h"
#include "stack/stack.h"
#include "tun/device.h"
#include "tun/routes.h"

namespace pellix::core::tun {
namespace {

// struct virtio_net_hdr's first byte, `flags` (linux/virtio_net.h does not compile as C++):
// VIRTIO_NET_HDR_F_NEEDS_CSUM.
constexpr std::uint8_t kNeedsChecksum = 1;
// A segment of up to 64 KiB after the device's header.
constexpr std::size_t kReadBufferSize = Device::kHeaderSize + 65536;

// The device's descriptor. Its own thread reads it and hands each packet to the stack, so that
// moving packets through the device runs beside the relay of the connections on the executor;
// both write to it.
class DeviceIo final : public stack::PacketWriter {
 public:
  explicit DeviceIo(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ < 0) {
      ::close(fd_);
      throw CoreError(net::nl::describe_errno("tun: eventfd", errno));
    }
  }
  ~DeviceIo() override {
    stop();
    ::close(wake_);
    if (fd_ >= 0) ::close(fd_);
  }

  void write_packet(std::span<const std::uint8_t> packet, const std::uint8_t* device_header) override {
    if (closed_) return;
    // A packet the stack built goes with an empty header: complete checksums, one segment.
    static constexpr std::uint8_t kPlain[Device::kHeaderSize] = {};
    iovec parts[2] = {{const_cast<std::uint8_t*>(device_header ? device_header : kPlain), Device::kHeaderSize},
                      {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    for (;;) {
      const ssize_t n = ::writev(fd_, parts, 2);
      if (n >= 0 || errno != EINTR) break;
    }
    // EAGAIN, ENOBUFS: the packet is dropped, as a congested link would; TCP sends it again.
  }

  void start(std::shared_ptr<stack::Stack> stack) {
    reader_ = std::thread([this, stack = std::move(stack)] { read_loop(*stack); });
  }

  // Ends the reader and closes the device (which takes its routes with it). On the executor.
  void stop() {
    if (reader_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      reader_.join();
    }
    if (!closed_.exchange(true) && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  void read_loop(stack::Stack& stack) {
    // One buffer for every packet: the stack rewrites it in place and writes it back.
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
    pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        log::error("tun: poll: {}", std::strerror(errno));
        return;
      }
      if (waits[1].revents) return;
      for (;;) {
        const ssize_t n = ::read(fd_, buffer.get(), kReadBufferSize);
        if (n > static_cast<ssize_t>(Device::kHeaderSize)) {
          stack::PacketInfo info;
          info.partial_checksum = (buffer[0] & kNeedsChecksum) != 0;
          info.device_header = buffer.get();
          stack.input({buffer.get() + Device::kHeaderSize, static_cast<std::size_t>(n) - Device::kHeaderSize}, info);
          continue;
        }
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
        log::error("tun: read: {}", std::strerror(errno));
        return;
      }
    }
  }

  int fd_;
  int wake_;
  std::atomic<bool> closed_ = false;
  std::thread reader_;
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

    io_ = std::make_shared<DeviceIo>(device.release_fd());
    stack_ = stack::make_stack(executor_, stack_options, dispatcher_, dns_, io_);
    try {
      stack_->start();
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
    io_->start(stack_);
  }

  void stop() override {
    routes_.reset();
    if (io_) io_->stop();
    if (stack_) stack_->stop();
    io_.reset();
    stack_.reset();
  }

 private:
  Executor executor_;
  config::TunInbound options_;
  Dispatcher& dispatcher_;
  dns::DnsService* dns_;
  std::optional<PolicyRoutes> routes_;
  std::shared_ptr<DeviceIo> io_;
  std::shared_ptr<stack::Stack> stack_;
};

}  // namespace

std::unique_ptr<TunInbound> make_tun_inbound(Executor executor, const config::TunInbound& options,
                                             Dispatcher& dispatcher, dns::DnsService* dns) {
  return std::make_unique<LinuxTun>(std::move(executor), options, dispatcher, dns);
}

}  // namespace pellix::core::tun
