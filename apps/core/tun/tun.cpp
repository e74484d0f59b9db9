#include "tun/tun.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "net/netlink.h"
#include "stack/stack.h"
#include "tun/claim.h"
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
  // `failed` is called on the reader's thread, once, when reading ends with an error (not when
  // stop() ends it), with the failed call and its reason.
  DeviceIo(int fd, std::function<void(std::string)> failed)
      : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), failed_(std::move(failed)) {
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
    reader_ = std::thread([this, stack = std::move(stack)] {
      if (std::optional<std::string> failure = read_loop(*stack)) failed_(std::move(*failure));
    });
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
  static std::string describe(const char* call, int error) {
    return fmt::format("{}: {}", call, std::error_code(error, std::generic_category()).message());
  }

  // Reads until stop() wakes it (nullopt) or the device fails (the reason). A deleted device
  // polls as POLLERR and reads as EBADFD.
  std::optional<std::string> read_loop(stack::Stack& stack) {
    // One buffer for every packet: the stack rewrites it in place and writes it back.
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
    pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return describe("poll", errno);
      }
      if (waits[1].revents) return std::nullopt;
      const bool failing = (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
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
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
          // An error the poll reports but no read shows would wake the poll for ever.
          if (failing) return std::string("poll: the device reports an error");
          break;
        }
        return describe("read", errno);
      }
    }
  }

  int fd_;
  int wake_;
  std::function<void(std::string)> failed_;
  std::atomic<bool> closed_ = false;
  std::thread reader_;
};

class LinuxTun final : public TunInbound {
 public:
  LinuxTun(Executor executor, const config::TunInbound& options, Dispatcher& dispatcher, dns::DnsService* dns,
           LostHandler on_lost)
      : executor_(std::move(executor)),
        options_(options),
        dispatcher_(dispatcher),
        dns_(dns),
        on_lost_(std::move(on_lost)),
        links_(executor_) {}

  ~LinuxTun() override {
    stop();
    *alive_ = false;
  }

  void start() override {
    // Nothing of the system is touched before the claim: a second core must not take the rules
    // of a running one for leftovers. Taking it removes what an earlier run left.
    claim_ = claim_tunnel();
    Device device(options_.interface_name);
    device.configure(options_.address, options_.mtu);
    name_ = device.name();
    index_ = device.index();

    stack::StackOptions stack_options;
    stack_options.tag = options_.tag;
    for (const auto& cidr : options_.address) {
      auto& slot = cidr.network.is_v4() ? stack_options.v4 : stack_options.v6;
      if (!slot) slot = cidr;
    }
    stack_options.dns_hijack = options_.dns_mode == "hijack";

    io_ =
        std::make_shared<DeviceIo>(device.release_fd(), [executor = executor_, this, alive = alive_](std::string why) {
          asio::post(executor, [this, alive, why = std::move(why)] {
            if (*alive) lose(why);
          });
        });
    stack_ = stack::make_stack(executor_, stack_options, dispatcher_, dns_, io_);
    try {
      stack_->start();
      if (options_.auto_route) {
        PolicyOptions policy;
        policy.ifindex = index_;
        policy.ipv4 = stack_options.v4.has_value();
        policy.ipv6 = stack_options.v6.has_value();
        policy.strict = options_.strict_route;
        routes_.emplace(policy);
      }
      watch_links();
    } catch (const std::exception& e) {
      stop();
      throw CoreError(fmt::format("tun: {}", e.what()));
    }
    log::info("tun: {} up (mtu {}{}{})", name_, options_.mtu, options_.auto_route ? ", auto_route" : "",
              options_.strict_route ? ", strict_route" : "");
    io_->start(stack_);
    started_ = true;
  }

  void stop() override {
    started_ = false;
    boost::system::error_code ignored;
    links_.close(ignored);  // the device's own removal below is no loss
    routes_.reset();
    if (io_) io_->stop();
    if (stack_) stack_->stop();
    io_.reset();
    stack_.reset();
    claim_.reset();
  }

 private:
  // Rules first: while they stand, every packet is led into a table that carries nothing.
  void lose(const std::string& cause) {
    if (!started_) return;
    started_ = false;
    routes_.reset();
    const std::string reason = fmt::format("tun: lost interface {}: {}", name_, cause);
    if (on_lost_) on_lost_(reason);
  }

  // Why the device no longer carries the tunnel, or nullopt while it does. Asked of the kernel,
  // not read from the messages, so that it also holds after an overrun lost the message itself.
  // A question the kernel cannot answer (no memory, no descriptor) counts as carrying.
  std::optional<std::string> why_lost() {
    rtnl_link* raw = nullptr;
    const int rc = rtnl_link_get_kernel(query_.get(), index_, nullptr, &raw);
    if (rc == -NLE_OBJ_NOTFOUND || rc == -NLE_NODEV) return "removed from this network namespace";
    if (rc >= 0) {
      const net::nl::Link link(raw);
      // The kernel drops the link's routes with it, from our table too.
      if ((rtnl_link_get_flags(link.get()) & IFF_UP) == 0) return "set down";
    }
    if (routes_) {
      if (std::optional<std::string> family = routes_->missing_route(query_.get())) {
        return fmt::format("its {} route in table {} was removed", *family, kRouteTable);
      }
    }
    return std::nullopt;
  }

  // The kernel's link and route messages: after each batch, whether the device still carries.
  void watch_links() {
    query_ = net::nl::connect_route_socket();
    net::nl::Sock sock(nl_socket_alloc());
    if (!sock) throw CoreError("netlink: out of memory");
    nl_socket_disable_seq_check(sock.get());
    int rc = nl_connect(sock.get(), NETLINK_ROUTE);
    if (rc >= 0) rc = nl_socket_add_memberships(sock.get(), RTNLGRP_LINK, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, 0);
    if (rc < 0) throw CoreError(net::nl::describe_failure("link monitor", rc));
    // The descriptor moves to asio, which closes it; libnl must not close it again.
    const int fd = ::dup(nl_socket_get_fd(sock.get()));
    if (fd < 0) throw CoreError(net::nl::describe_errno("link monitor", errno));
    links_.assign(fd);
    links_.non_blocking(true);
    asio::co_spawn(executor_, watch(alive_), asio::detached);
  }

  awaitable<void> watch(std::shared_ptr<bool> alive) {
    std::array<char, 16384> buffer;
    co_await asio::post(executor_, use_awaitable);  // after start() has returned
    if (!*alive) co_return;
    // The first look comes before any message: a device gone between its creation and the
    // subscription sends none that this socket would see.
    for (;;) {
      if (std::optional<std::string> cause = why_lost()) {
        lose(*cause);
        co_return;
      }
      boost::system::error_code ec;
      co_await links_.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(use_awaitable, ec));
      if (!*alive || ec) co_return;
      for (;;) {
        const ssize_t n = ::recv(links_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;  // EAGAIN, or ENOBUFS after an overrun
      }
    }
  }

  Executor executor_;
  config::TunInbound options_;
  Dispatcher& dispatcher_;
  dns::DnsService* dns_;
  LostHandler on_lost_;
  std::shared_ptr<TunnelClaim> claim_;
  std::string name_;
  int index_ = 0;
  bool started_ = false;
  std::optional<PolicyRoutes> routes_;
  std::shared_ptr<DeviceIo> io_;
  std::shared_ptr<stack::Stack> stack_;
  net::nl::Sock query_;
  asio::posix::stream_descriptor links_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<TunInbound> make_tun_inbound(Executor executor, const config::TunInbound& options,
                                             Dispatcher& dispatcher, dns::DnsService* dns, LostHandler on_lost) {
  return std::make_unique<LinuxTun>(std::move(executor), options, dispatcher, dns, std::move(on_lost));
}

}  // namespace pellix::core::tun
