#include "tun/routes.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "common/log.h"
#include "common/types.h"
#include "net/dialer.h"

namespace pellix::core::tun {
namespace {

using net::nl::describe_failure;

net::nl::Rule make_rule(int family, std::uint32_t priority, std::uint32_t table, bool mark) {
  net::nl::Rule rule(rtnl_rule_alloc());
  if (!rule) throw CoreError("netlink: out of memory");
  rtnl_rule_set_family(rule.get(), family);
  rtnl_rule_set_prio(rule.get(), priority);
  rtnl_rule_set_action(rule.get(), FR_ACT_TO_TBL);
  rtnl_rule_set_table(rule.get(), table);
  rtnl_rule_set_protocol(rule.get(), kRuleProtocol);
  if (mark) {
    rtnl_rule_set_mark(rule.get(), net::kRoutingMark);
    rtnl_rule_set_mask(rule.get(), 0xffffffffu);
  }
  return rule;
}

const char* family_name(int family) { return family == AF_INET ? "IPv4" : "IPv6"; }

}  // namespace

int remove_leftover_rules(nl_sock* sock) {
  nl_cache* raw = nullptr;
  int rc = rtnl_rule_alloc_cache(sock, AF_UNSPEC, &raw);
  if (rc < 0) throw CoreError(describe_failure("read routing rules", rc));
  net::nl::Cache rules(raw);
  int removed = 0;
  for (nl_object* obj = nl_cache_get_first(rules.get()); obj; obj = nl_cache_get_next(obj)) {
    auto* rule = reinterpret_cast<rtnl_rule*>(obj);
    const std::uint32_t priority = rtnl_rule_get_prio(rule);
    std::uint8_t protocol = 0;
    if (priority < kRulePriority || priority >= kRulePriority + kRuleSlots) continue;
    if (rtnl_rule_get_protocol(rule, &protocol) < 0 || protocol != kRuleProtocol) continue;
    rc = rtnl_rule_delete(sock, rule, 0);
    if (rc < 0 && rc != -NLE_OBJ_NOTFOUND) throw CoreError(describe_failure("remove routing rule", rc));
    ++removed;
  }
  return removed;
}

PolicyRoutes::PolicyRoutes(const PolicyOptions& options)
    : sock_(net::nl::connect_route_socket()), ifindex_(options.ifindex) {
  try {
    for (const int family : {AF_INET, AF_INET6}) {
      const bool has_address = family == AF_INET ? options.ipv4 : options.ipv6;
      if (!has_address && !options.strict) continue;
      if (has_address) {
        add_default_route(family, options.ifindex);
      } else {
        try {
          add_default_route(family, options.ifindex);
        } catch (const CoreError& e) {
          log::warn("{}; {} traffic is not held in the TUN", e.what(), family_name(family));
          continue;
        }
      }
      routed_families_.push_back(family);
      // The core's own sockets: the main table, as if there were no tunnel.
      add_rule({family, kRulePriority, RT_TABLE_MAIN, true, false});
      // Routes to the local networks still win, unless no packet may leave but through the TUN.
      if (!options.strict) add_rule({family, kRulePriority + 1, RT_TABLE_MAIN, false, true});
      add_rule({family, kRulePriority + 2, kRouteTable, false, false});
    }
  } catch (...) {
    remove_added();
    throw;
  }
}

PolicyRoutes::~PolicyRoutes() { remove_added(); }

std::optional<std::string> PolicyRoutes::missing_route(nl_sock* sock) const {
  nl_cache* raw = nullptr;
  if (rtnl_route_alloc_cache(sock, AF_UNSPEC, 0, &raw) < 0) return std::nullopt;
  const net::nl::Cache routes(raw);
  for (const int family : routed_families_) {
    bool found = false;
    for (nl_object* obj = nl_cache_get_first(routes.get()); obj && !found; obj = nl_cache_get_next(obj)) {
      auto* route = reinterpret_cast<rtnl_route*>(obj);
      if (rtnl_route_get_family(route) != family || rtnl_route_get_table(route) != kRouteTable) continue;
      nl_addr* dst = rtnl_route_get_dst(route);
      if (dst && nl_addr_get_prefixlen(dst) != 0) continue;
      rtnl_nexthop* hop = rtnl_route_nexthop_n(route, 0);
      found = hop && rtnl_route_nh_get_ifindex(hop) == ifindex_;
    }
    if (!found) return family_name(family);
  }
  return std::nullopt;
}

void PolicyRoutes::remove_added() {
  for (auto it = added_.rbegin(); it != added_.rend(); ++it) {
    const auto rule = make_rule(it->family, it->priority, it->table, it->mark);
    const int rc = rtnl_rule_delete(sock_.get(), rule.get(), 0);
    if (rc < 0 && rc != -NLE_OBJ_NOTFOUND) log::warn("{}", describe_failure("remove routing rule", rc));
  }
  added_.clear();
}

void PolicyRoutes::add_rule(const AddedRule& r) {
  const auto rule = make_rule(r.family, r.priority, r.table, r.mark);
  nl_msg* raw = nullptr;
  int rc = rtnl_rule_build_add_request(rule.get(), NLM_F_CREATE | NLM_F_EXCL, &raw);
  if (rc < 0) throw CoreError(describe_failure("add routing rule", rc));
  net::nl::Msg msg(raw);
  // libnl has no setter for it: "lookup main suppress_prefixlength 0" ignores default routes.
  if (r.suppress && nla_put_u32(msg.get(), FRA_SUPPRESS_PREFIXLEN, 0) < 0) {
    throw CoreError("add routing rule: message too long");
  }
  rc = nl_send_sync(sock_.get(), msg.release());  // frees the message
  if (rc < 0 && rc != -NLE_EXIST) {
    throw CoreError(describe_failure(fmt::format("add {} routing rule", family_name(r.family)), rc));
  }
  added_.push_back(r);
}

void PolicyRoutes::add_default_route(int family, int ifindex) {
  net::nl::Route route(rtnl_route_alloc());
  if (!route) throw CoreError("netlink: out of memory");
  nl_addr* raw = nullptr;
  int rc = nl_addr_parse("default", family, &raw);
  if (rc < 0) throw CoreError(describe_failure("default route", rc));
  net::nl::Addr dst(raw);
  rtnl_route_set_family(route.get(), static_cast<std::uint8_t>(family));
  rtnl_route_set_table(route.get(), kRouteTable);
  rtnl_route_set_dst(route.get(), dst.get());
  rtnl_route_set_scope(route.get(), RT_SCOPE_LINK);
  rtnl_route_set_protocol(route.get(), kRuleProtocol);
  rtnl_route_set_type(route.get(), RTN_UNICAST);
  rtnl_nexthop* hop = rtnl_route_nh_alloc();
  if (!hop) throw CoreError("netlink: out of memory");
  rtnl_route_nh_set_ifindex(hop, ifindex);
  rtnl_route_add_nexthop(route.get(), hop);  // the route owns it now
  rc = rtnl_route_add(sock_.get(), route.get(), NLM_F_CREATE | NLM_F_REPLACE);
  if (rc < 0) throw CoreError(describe_failure(fmt::format("add {} default route", family_name(family)), rc));
}

}  // namespace pellix::core::tun
