#pragma once
// RAII holders for libnl-route-3 objects and the core's error texts for netlink failures.
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>

#include <memory>
#include <string>
#include <string_view>

namespace pellix::core::net::nl {

struct SockDeleter {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheDeleter {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
struct AddrDeleter {
  void operator()(nl_addr* a) const { nl_addr_put(a); }
};
struct RouteDeleter {
  void operator()(rtnl_route* r) const { rtnl_route_put(r); }
};
struct RuleDeleter {
  void operator()(rtnl_rule* r) const { rtnl_rule_put(r); }
};
struct LinkDeleter {
  void operator()(rtnl_link* l) const { rtnl_link_put(l); }
};
struct RtAddrDeleter {
  void operator()(rtnl_addr* a) const { rtnl_addr_put(a); }
};
struct MsgDeleter {
  void operator()(nl_msg* m) const { nlmsg_free(m); }
};

using Sock = std::unique_ptr<nl_sock, SockDeleter>;
using Cache = std::unique_ptr<nl_cache, CacheDeleter>;
using Addr = std::unique_ptr<nl_addr, AddrDeleter>;
using Route = std::unique_ptr<rtnl_route, RouteDeleter>;
using Rule = std::unique_ptr<rtnl_rule, RuleDeleter>;
using Link = std::unique_ptr<rtnl_link, LinkDeleter>;
using RtAddr = std::unique_ptr<rtnl_addr, RtAddrDeleter>;
using Msg = std::unique_ptr<nl_msg, MsgDeleter>;

// A connected NETLINK_ROUTE socket; throws CoreError when none can be made.
Sock connect_route_socket();

// The text of a failed kernel request: "<what>: access is denied" when the kernel refused it
// for want of privilege (EPERM, EACCES), "<what>: <reason>" otherwise. `error` is a libnl error
// code (negative) as the rtnl_* calls return it.
std::string describe_failure(std::string_view what, int error);
// The same for an errno value.
std::string describe_errno(std::string_view what, int error);

}  // namespace pellix::core::net::nl
