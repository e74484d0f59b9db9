#pragma once
// The core's resolver: the DNS servers of the configuration (`local`: the resolvers the system
// had before the tunnel, reached directly; `https`: DNS over HTTPS through its detour), the DNS
// rules, a cache keyed by question and held for the answers' TTL, and the names learnt from its
// answers (which addresses were answered for which names) for the router's domain rules.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "config/config.h"
#include "net/dialer.h"
#include "route/rule_set.h"

namespace pellix::core::dns {

class DnsService : public NameResolver {
 public:
  // Answers one DNS message in wire form as the TUN's hijack receives it (UDP payload, or one
  // TCP message without its length prefix). Always returns a response (SERVFAIL on failure,
  // never an exception) unless the query is not a DNS message at all (empty string: drop it).
  virtual awaitable<std::string> answer(std::string_view query, const Metadata& from) = 0;
  // Every name still remembered that was answered with this address, oldest first; empty when
  // none is, or when more names than the service keeps per address came with it (then no one
  // of them tells what a connection to the address is for).
  virtual std::vector<std::string> domains_of(const asio::ip::address& address) const = 0;
  // A resolver that asks the server with this tag only (no rules): for `domain_resolver` and
  // `route.default_domain_resolver`. nullptr for an unknown tag. Lives as long as the service.
  // (The service's own lookup() goes through the rules and `final` like any query.)
  virtual NameResolver* resolver(std::string_view server_tag) = 0;
};

struct DnsDependencies {
  net::Dialer* dialer = nullptr;  // direct connections (local, DoH without detour)
  const route::RuleSets* rule_sets = nullptr;
  // The outbound with this tag, or nullptr; used for a server's `detour`.
  std::function<Outbound*(std::string_view tag)> outbound;
  bool ipv6 = true;  // whether AAAA questions get real answers
  // Where the `local` servers are read from, unless `local_servers` names them (tests).
  std::string resolv_conf = "/etc/resolv.conf";
  std::vector<asio::ip::udp::endpoint> local_servers;
  // The names the `local` servers answer themselves, as the system's resolver does.
  std::string hosts_file = "/etc/hosts";
};

// Builds the service. The `local` servers are read from the system here, before any route of
// the core's own changes where queries go. Throws CoreError for a server type it does not
// carry or a rule naming an unknown server. The service runs on `executor` alone: call answer()
// and lookup() from that executor's thread.
std::unique_ptr<DnsService> make_dns_service(Executor executor, const config::DnsOptions& options,
                                             DnsDependencies dependencies);

}  // namespace pellix::core::dns
