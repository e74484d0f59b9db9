#pragma once
// The route: its rules in order, then `route.final`. A rule matches when any of its conditions
// does (each names one kind of destination test); a condition given with an empty list matches
// nothing.
//  - domain_suffix: the destination's name, or for an address destination the name its
//    connection carries (Metadata::domain); "cn" matches "cn" and every name below it.
//  - ip_cidr, ip_is_private: an address destination only (a name is not resolved for routing).
//  - rule_set: the named rule sets, told the name, the address, the ports and the network.
// A destination name longer than kMaxNameBytes is refused before any rule sees it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/types.h"
#include "config/config.h"
#include "route/domain.h"
#include "route/rule_set.h"

namespace pellix::core::route {

// Loopback, private, shared-address (100.64.0.0/10), link-local and unique-local (fc00::/7)
// ranges of IPv4 and IPv6, IPv4-mapped IPv6 addresses by their IPv4 form. The documentation and
// benchmarking ranges are public.
bool is_private(const asio::ip::address& address);

struct Decision {
  Outbound* outbound = nullptr;  // null: the flow is refused (a name longer than kMaxNameBytes)
  std::string rule;              // "rules[2] ip_cidr", "final", or why the flow is refused
};

class Router {
 public:
  using Lookup = std::function<Outbound*(std::string_view tag)>;
  // `final_tag` is route.final, or the first outbound's tag when that is empty. Throws CoreError
  // when a tag names no outbound (parse_config has refused such a configuration already).
  Router(const config::RouteOptions& options, const std::string& final_tag, const Lookup& lookup,
         const RuleSets* rule_sets);

  // An address destination whose connection carries no name of its own is routed by the names
  // DNS answers gave its address (Metadata::dns_names) only when every one of them leads to the
  // same outbound: where names of one address part ways (a domestic and a foreign site behind one
  // CDN address), a name from someone else's lookup would decide, so the address alone does.
  Decision pick(const Metadata& metadata) const;

  // Flows to `server` (an address and port, or a name and port, matched against the name
  // destination, the carried name or any name DNS gave the address) go to `outbound` before any
  // rule: a helper program's own
  // connection to its server (a SIP003 plugin's) carries no routing mark, so the TUN brings it
  // back to the core, and it must not be sent into the proxy it serves.
  void add_bypass(Destination server, Outbound* outbound);
  // The same for each of `helper`'s helper_servers(), asked again at every pick: a plugin learns
  // the address it dials only when it starts. `helper` must outlive the router.
  void add_helper_bypass(const Outbound* helper, Outbound* outbound);

 private:
  struct Bypass {
    Destination server;
    Outbound* outbound = nullptr;
  };
  std::vector<Bypass> bypass_;
  std::vector<std::pair<const Outbound*, Outbound*>> helper_bypass_;
  // The bypass a flow takes, if any: a line's own server, or a server one of its helpers dials.
  std::optional<Decision> bypass_for(const Metadata& metadata) const;
  // The rules and `final` for a flow and one name for it (empty: none).
  Decision pick_for(const Metadata& metadata, const std::string& domain) const;
  struct Rule {
    std::unordered_set<std::string> suffixes;
    std::vector<config::Cidr> cidrs;
    std::vector<std::string> rule_sets;
    bool ip_is_private = false;
    Outbound* outbound = nullptr;
  };
  std::vector<Rule> rules_;
  Outbound* final_ = nullptr;
  const RuleSets* rule_sets_ = nullptr;
};

}  // namespace pellix::core::route
