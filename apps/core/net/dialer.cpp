#include "net/dialer.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/log.h"
#include "common/timeout.h"
#include "net/netlink.h"

namespace pellix::core::net {
namespace {

std::atomic<bool> g_mark_refused{false};

// Fills `out` with the interface of the best default route of `family` in the main table.
void scan_defaults(nl_cache* routes, int family, std::string& out) {
  std::uint32_t best = UINT32_MAX;
  int best_index = 0;
  for (nl_object* obj = nl_cache_get_first(routes); obj; obj = nl_cache_get_next(obj)) {
    auto* route = reinterpret_cast<rtnl_route*>(obj);
    if (rtnl_route_get_family(route) != family) continue;
    if (rtnl_route_get_table(route) != RT_TABLE_MAIN) continue;
    if (rtnl_route_get_type(route) != RTN_UNICAST) continue;
    nl_addr* dst = rtnl_route_get_dst(route);
    if (dst && nl_addr_get_prefixlen(dst) != 0) continue;
    if (rtnl_route_get_nnexthops(route) < 1) continue;
    const int index = rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(route, 0));
    if (index <= 0) continue;
    const std::uint32_t metric = rtnl_route_get_priority(route);
    if (metric < best) {
      best = metric;
      best_index = index;
    }
  }
  out.clear();
  if (best_index > 0) {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(static_cast<unsigned>(best_index), name)) out = name;
  }
}

class KernelDialer final : public Dialer {
 public:
  KernelDialer(Executor executor, NameResolver* resolver, bool auto_detect)
      : executor_(std::move(executor)), resolver_(resolver), auto_detect_(auto_detect), monitor_(executor_) {
    if (!auto_detect_) return;
    defaults_ = find_default_interfaces();
    log::info("default interface: {} (IPv4), {} (IPv6)", or_none(defaults_.v4), or_none(defaults_.v6));
    start_monitor();
  }

  ~KernelDialer() override {
    boost::system::error_code ec;
    monitor_.close(ec);
    *alive_ = false;
  }

  void set_resolver(NameResolver* resolver) override { resolver_ = resolver; }

  awaitable<std::vector<asio::ip::address>> resolve(const Destination& to) override {
    if (!to.is_name()) co_return std::vector<asio::ip::address>{to.address};
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(to.domain, ec);
    if (!ec) co_return std::vector<asio::ip::address>{literal};
    if (resolver_) co_return co_await resolver_->lookup(to.domain);
    asio::ip::tcp::resolver system(executor_);
    auto results = co_await system.async_resolve(to.domain, "", use_awaitable);
    std::vector<asio::ip::address> v4, v6;
    for (const auto& entry : results) {
      const auto a = entry.endpoint().address();
      (a.is_v4() ? v4 : v6).push_back(a);
    }
    v4.insert(v4.end(), v6.begin(), v6.end());
    if (v4.empty()) throw CoreError(fmt::format("resolve {}: no address", to.domain));
    co_return v4;
  }

  awaitable<asio::ip::tcp::socket> connect_tcp(const Destination& to) override {
    const auto addresses = co_await resolve(to);
    std::string last_error = "no address";
    for (const auto& address : addresses) {
      asio::ip::tcp::socket socket(executor_);
      const asio::ip::tcp::endpoint endpoint(address, to.port);
      socket.open(endpoint.protocol());
      prepare_socket(socket.native_handle(), interface_for(address));
      boost::system::error_code ec;
      bool timed_out = false;
      {
        // Its expiry may be queued when the connect completes: it must not touch this frame
        // afterwards, which the Deadline sees to.
        const Deadline limit(executor_, kConnectTimeout, [&socket] {
          boost::system::error_code ignored;
          socket.cancel(ignored);
        });
        co_await socket.async_connect(endpoint, asio::redirect_error(use_awaitable, ec));
        timed_out = limit.expired();
      }
      if (!ec) co_return socket;
      last_error = timed_out ? "connect timed out" : ec.message();
      log::debug("connect {}: {}", Destination::from_address(address, to.port).to_string(), last_error);
    }
    throw CoreError(fmt::format("connect {}: {}", to.to_string(), last_error));
  }

  asio::ip::udp::socket open_udp(const asio::ip::address& peer) override {
    asio::ip::udp::socket socket(executor_);
    socket.open(peer.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6());
    prepare_socket(socket.native_handle(), interface_for(peer));
    return socket;
  }

 private:
  // Both arms must be views: a mixed ternary makes a temporary std::string the view would outlive.
  static std::string_view or_none(const std::string& s) {
    return s.empty() ? std::string_view("none") : std::string_view(s);
  }

  std::string interface_for(const asio::ip::address& peer) const {
    // The loopback is reached by no other interface: a server on this machine stays reachable.
    if (!auto_detect_ || peer.is_loopback() ||
        (peer.is_v6() && peer.to_v6().is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()).is_loopback())) {
      return {};
    }
    const bool v4 = peer.is_v4() || (peer.is_v6() && peer.to_v6().is_v4_mapped());
    const std::string& chosen = v4 ? defaults_.v4 : defaults_.v6;
    return chosen.empty() ? (v4 ? defaults_.v6 : defaults_.v4) : chosen;
  }

  // Follows the kernel's route changes: any route message makes it read the defaults again.
  void start_monitor() {
    try {
      nl::Sock sock(nl_socket_alloc());
      if (!sock) throw CoreError("netlink: out of memory");
      nl_socket_disable_seq_check(sock.get());
      int rc = nl_connect(sock.get(), NETLINK_ROUTE);
      if (rc >= 0) rc = nl_socket_add_memberships(sock.get(), RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, RTNLGRP_LINK, 0);
      if (rc < 0) throw CoreError(nl::describe_failure("route monitor", rc));
      // The descriptor moves to asio, which closes it; libnl must not close it again.
      const int fd = ::dup(nl_socket_get_fd(sock.get()));
      if (fd < 0) throw CoreError(nl::describe_errno("route monitor", errno));
      monitor_.assign(fd);
      monitor_.non_blocking(true);
    } catch (const std::exception& e) {
      log::warn("{}; the default interface is not followed", e.what());
      return;
    }
    asio::co_spawn(executor_, watch(alive_), asio::detached);
  }

  awaitable<void> watch(std::shared_ptr<bool> alive) {
    std::array<char, 16384> buffer;
    for (;;) {
      boost::system::error_code ec;
      co_await monitor_.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(use_awaitable, ec));
      if (!*alive || ec) co_return;
      // Drain every pending message; their content is not needed, only that routes changed.
      for (;;) {
        const ssize_t n = ::recv(monitor_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;  // EAGAIN, or ENOBUFS after an overrun: either way read the routes afresh
      }
      DefaultInterfaces now;
      try {
        now = find_default_interfaces();
      } catch (const std::exception& e) {
        log::warn("{}", e.what());
        continue;
      }
      if (now.v4 != defaults_.v4 || now.v6 != defaults_.v6) {
        log::info("default interface changed: {} (IPv4), {} (IPv6)", or_none(now.v4), or_none(now.v6));
        defaults_ = std::move(now);
      }
    }
  }

  Executor executor_;
  NameResolver* resolver_;
  bool auto_detect_;
  DefaultInterfaces defaults_;
  asio::posix::stream_descriptor monitor_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

void prepare_socket(int fd, std::string_view interface_name) {
  const int mark = static_cast<int>(kRoutingMark);
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    if (errno != EPERM) throw CoreError(nl::describe_errno("set socket mark", errno));
    if (!g_mark_refused.exchange(true)) log::debug("socket mark refused (no CAP_NET_ADMIN); sockets go unmarked");
  }
  if (interface_name.empty()) return;
  const std::string name(interface_name);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0 &&
      errno != EPERM) {
    throw CoreError(nl::describe_errno("bind to interface " + name, errno));
  }
}

DefaultInterfaces find_default_interfaces() {
  nl::Sock sock = nl::connect_route_socket();
  nl_cache* raw = nullptr;
  const int rc = rtnl_route_alloc_cache(sock.get(), AF_UNSPEC, 0, &raw);
  if (rc < 0) throw CoreError(nl::describe_failure("read routes", rc));
  nl::Cache routes(raw);
  DefaultInterfaces found;
  scan_defaults(routes.get(), AF_INET, found.v4);
  scan_defaults(routes.get(), AF_INET6, found.v6);
  return found;
}

std::unique_ptr<Dialer> make_dialer(Executor executor, NameResolver* resolver, bool auto_detect_interface) {
  return std::make_unique<KernelDialer>(std::move(executor), resolver, auto_detect_interface);
}

}  // namespace pellix::core::net
