#include "route/router.h"

#include <optional>

#include "route/domain.h"

namespace pellix::core::route {
namespace {

struct Range {
  const char* network;
  unsigned prefix;
};

const std::vector<config::Cidr>& private_ranges() {
  static const std::vector<config::Cidr> ranges = [] {
    std::vector<config::Cidr> out;
    for (const Range& r : {Range{"127.0.0.0", 8}, Range{"10.0.0.0", 8}, Range{"172.16.0.0", 12},
                           Range{"192.168.0.0", 16}, Range{"100.64.0.0", 10}, Range{"169.254.0.0", 16},
                           Range{"::1", 128}, Range{"fc00::", 7}, Range{"fe80::", 10}}) {
      out.push_back({asio::ip::make_address(r.network), r.prefix});
    }
    return out;
  }();
  return ranges;
}

}  // namespace

bool is_private(const asio::ip::address& address) {
  asio::ip::address a = address;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  for (const config::Cidr& range : private_ranges()) {
    if (range.contains(a)) return true;
  }
  return false;
}

Router::Router(const config::RouteOptions& options, const std::string& final_tag, const Lookup& lookup,
               const RuleSets* rule_sets)
    : rule_sets_(rule_sets) {
  auto find = [&](const std::string& tag) {
    Outbound* o = lookup(tag);
    if (o == nullptr) throw CoreError("route: outbound not found: \"" + tag + "\"");
    return o;
  };
  for (const config::RouteRule& r : options.rules) {
    Rule rule;
    for (const std::string& s : r.domain_suffix) {
      std::string_view suffix = s;
      if (suffix.starts_with('.')) suffix.remove_prefix(1);
      if (!suffix.empty()) rule.suffixes.insert(normalize_domain(suffix));
    }
    rule.cidrs = r.ip_cidr;
    rule.rule_sets = r.rule_set;
    rule.ip_is_private = r.ip_is_private;
    rule.outbound = find(r.outbound);
    rules_.push_back(std::move(rule));
  }
  final_ = find(final_tag);
}

void Router::add_bypass(Destination server, Outbound* outbound) {
  if (server.is_name()) server.domain = normalize_domain(server.domain);
  bypass_.push_back({std::move(server), outbound});
}

const Router::Bypass* Router::bypass_for(const Metadata& metadata) const {
  const Destination& to = metadata.destination;
  for (const Bypass& b : bypass_) {
    if (b.server.port != to.port) continue;
    if (!b.server.is_name()) {
      if (!to.is_name() && b.server.address == to.address) return &b;
      continue;
    }
    if (to.is_name()) {
      if (normalize_domain(to.domain) == b.server.domain) return &b;
      continue;
    }
    // The helper resolved the server's name through us and may carry another name in its own
    // handshake (a plugin's TLS or HTTP host): any name of the address counts.
    if (!metadata.domain.empty() && normalize_domain(metadata.domain) == b.server.domain) return &b;
    for (const std::string& name : metadata.dns_names) {
      if (normalize_domain(name) == b.server.domain) return &b;
    }
  }
  return nullptr;
}

Decision Router::pick(const Metadata& metadata) const {
  if (const Bypass* b = bypass_for(metadata)) return {b->outbound, "bypass of " + b->server.to_string()};
  const Destination& to = metadata.destination;
  if (to.is_name()) return pick_for(to, normalize_domain(to.domain));
  if (!metadata.domain.empty()) return pick_for(to, normalize_domain(metadata.domain));
  std::optional<Decision> agreed;
  for (const std::string& name : metadata.dns_names) {
    Decision d = pick_for(to, normalize_domain(name));
    if (agreed && d.outbound != agreed->outbound) return pick_for(to, std::string());
    if (!agreed) agreed = std::move(d);
  }
  return agreed ? *agreed : pick_for(to, std::string());
}

Decision Router::pick_for(const Destination& to, const std::string& domain) const {
  const bool has_address = !to.is_name();
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const Rule& rule = rules_[i];
    auto hit = [&](std::string what) { return Decision{rule.outbound, "rules[" + std::to_string(i) + "] " + what}; };
    if (!domain.empty() && matches_suffix_set(rule.suffixes, domain)) return hit("domain_suffix");
    if (has_address) {
      for (const config::Cidr& c : rule.cidrs) {
        if (c.contains(to.address)) return hit("ip_cidr");
      }
    }
    if (!domain.empty() && rule_sets_ != nullptr) {
      for (const std::string& tag : rule.rule_sets) {
        if (rule_sets_->match_domain(tag, domain)) return hit("rule_set=" + tag);
      }
    }
    if (has_address && rule_sets_ != nullptr) {
      for (const std::string& tag : rule.rule_sets) {
        if (rule_sets_->match_address(tag, to.address)) return hit("rule_set=" + tag);
      }
    }
    if (rule.ip_is_private && has_address && is_private(to.address)) return hit("ip_is_private");
  }
  return {final_, "final"};
}

}  // namespace pellix::core::route
