#pragma once
// The policy routing of auto_route. Our table holds one default route per family through the
// TUN device; the rules (ours are tagged with kRuleProtocol and live at kRulePriority...) send
// the core's own marked sockets to the main table and everything else to ours, after (without
// strict_route) a main-table lookup that ignores default routes, so that routes to the local
// networks still win.
//
// Nothing here outlives the core in a way that matters: the routes die with the device, and the
// rules that remain after a kill only lead to the main table or to our table, which is empty
// once the device is gone, so lookups fall through to the main table as before. The next start
// deletes those rules by their tag.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/netlink.h"

namespace pellix::core::tun {

inline constexpr std::uint32_t kRouteTable = 2023;
inline constexpr std::uint32_t kRulePriority = 9000;  // ours: kRulePriority .. + kRuleSlots - 1
inline constexpr std::uint32_t kRuleSlots = 10;
inline constexpr std::uint8_t kRuleProtocol = 223;  // FRA_PROTOCOL / rtm_protocol of ours

struct PolicyOptions {
  int ifindex = 0;
  bool ipv4 = false;  // the TUN has an address of the family
  bool ipv6 = false;
  // No other way out: also a family the TUN has no address for goes into it (where the
  // kernel lets it), so that it cannot leave by another interface either; the stack drops it.
  bool strict = false;
};

// Deletes every rule of ours (priority in our range and our protocol) of both families; other
// programs' rules are left alone. Returns how many were deleted. Throws CoreError.
int remove_leftover_rules(nl_sock* sock);

// The routes and rules of one run; the destructor deletes the rules it added.
class PolicyRoutes {
 public:
  // Installs routes and rules; throws CoreError ("... access is denied" when the kernel
  // refuses for want of privilege), having removed what it added.
  PolicyRoutes(const PolicyOptions& options);
  ~PolicyRoutes();
  PolicyRoutes(const PolicyRoutes&) = delete;
  PolicyRoutes& operator=(const PolicyRoutes&) = delete;

  // The family ("IPv4", "IPv6") whose default route through the device is no longer in our
  // table (someone flushed it; the kernel drops it with a device set down), or nullopt. A table
  // the kernel cannot list counts as whole.
  std::optional<std::string> missing_route(nl_sock* sock) const;

 private:
  struct AddedRule {
    int family;
    std::uint32_t priority;
    std::uint32_t table;
    bool mark;
    bool suppress;
  };
  void add_rule(const AddedRule& rule);
  void remove_added();
  void add_default_route(int family, int ifindex);

  net::nl::Sock sock_;
  int ifindex_;
  std::vector<int> routed_families_;  // those whose default route is in our table
  std::vector<AddedRule> added_;
};

}  // namespace pellix::core::tun
