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

void Router::add_helper_bypass(const Outbound* helper, Outbound* outbound) {
  helper_bypass_.emplace_back(helper, outbound);
}

namespace {

// No matcher sees a name longer than a DNS name can be (its root dot aside).
bool too_long(std::string_view name) { return name.size() > kMaxNameBytes + (name.ends_with('.') ? 1 : 0); }

}  // namespace

std::optional<Decision> Router::bypass_for(const Metadata& metadata) const {
  const Destination& to = metadata.destination;
  // `server`'s name is normalized already.
  auto bypassed = [&](const Destination& server) {
    if (server.port != to.port) return false;
    if (!server.is_name()) return !to.is_name() && server.address == to.address;
    if (to.is_name()) return normalize_domain(to.domain) == server.domain;
    // The helper resolved the server's name through us and may carry another name in its own
    // handshake (a plugin's TLS or HTTP host): any name of the address counts.
    if (!metadata.domain.empty() && normalize_domain(metadata.domain) == server.domain) return true;
    for (const std::string& name : metadata.dns_names) {
      if (normalize_domain(name) == server.domain) return true;
    }
    return false;
  };
  for (const Bypass& b : bypass_) {
    if (bypassed(b.server)) return Decision{b.outbound, "bypass of " + b.server.to_string()};
  }
  for (const auto& [helper, outbound] : helper_bypass_) {
    for (Destination server : helper->helper_servers()) {
      if (server.is_name()) server.domain = normalize_domain(server.domain);
      if (bypassed(server)) return Decision{outbound, "bypass of " + server.to_string()};
    }
  }
  return std::nullopt;
}

Decision Router::pick(const Metadata& metadata) const {
  const Destination& to = metadata.destination;
  // A flow to a name no DNS name can be is refused; a carried or learnt one that long is dropped,
  // leaving the address.
  if (to.is_name() && too_long(to.domain)) {
    return {nullptr, "refused: a name longer than " + std::to_string(kMaxNameBytes) + " bytes"};
  }
  if (std::optional<Decision> b = bypass_for(metadata)) return *b;
  if (to.is_name()) return pick_for(metadata, normalize_domain(to.domain));
  if (!metadata.domain.empty() && !too_long(metadata.domain)) {
    return pick_for(metadata, normalize_domain(metadata.domain));
  }
  // Names from earlier DNS answers count only where they all lead the same way.
  std::optional<Decision> agreed;
  for (const std::string& name : metadata.dns_names) {
    if (too_long(name)) return pick_for(metadata, std::string());
    Decision d = pick_for(metadata, normalize_domain(name));
    if (agreed && d.outbound != agreed->outbound) return pick_for(metadata, std::string());
    if (!agreed) agreed = std::move(d);
  }
  return agreed ? *agreed : pick_for(metadata, std::string());
}

Decision Router::pick_for(const Metadata& metadata, const std::string& domain) const {
  const Destination& to = metadata.destination;
  const bool has_address = !to.is_name();
  // Everything the flow tells a rule set; what is left out (a process, a Wi-Fi network) is unknown.
  RuleSetQuery query{.domain = domain, .port = to.port, .network = metadata.network};
  if (has_address) query.address = to.address;
  if (!metadata.source_address.is_unspecified()) {
    query.source = metadata.source_address;
    query.source_port = metadata.source_port;
  }
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const Rule& rule = rules_[i];
    auto hit = [&](std::string what) { return Decision{rule.outbound, "rules[" + std::to_string(i) + "] " + what}; };
    if (!domain.empty() && matches_suffix_set(rule.suffixes, domain)) return hit("domain_suffix");
    if (has_address) {
      for (const config::Cidr& c : rule.cidrs) {
        if (c.contains(to.address)) return hit("ip_cidr");
      }
    }
    if (rule_sets_ != nullptr) {
      for (const std::string& tag : rule.rule_sets) {
        if (rule_sets_->match(tag, query)) return hit("rule_set=" + tag);
      }
    }
    if (rule.ip_is_private && has_address && is_private(to.address)) return hit("ip_is_private");
  }
  return {final_, "final"};
}

}  // namespace pellix::core::route
