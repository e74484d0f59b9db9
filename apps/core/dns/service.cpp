#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "common/log.h"
#include "common/timeout.h"
#include "dns/dns.h"
#include "dns/message.h"
#include "dns/upstream.h"
#include "route/domain.h"

namespace pellix::core::dns {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kQueryLimit = std::chrono::seconds(10);  // one question, all attempts together
constexpr std::uint32_t kMaxCacheTtl = 24 * 3600;
constexpr std::size_t kMaxCacheEntries = 4096;
constexpr std::size_t kMaxLearnt = 8192;  // addresses
constexpr std::size_t kMaxNamesPerAddress = 16;
constexpr std::size_t kOurUdpSize = 1232;  // RFC 9715's safe size for our own OPT

std::string type_name(std::uint16_t t) {
  switch (t) {
    case type::kA:
      return "A";
    case type::kAaaa:
      return "AAAA";
    case type::kCname:
      return "CNAME";
    case type::kMx:
      return "MX";
    case type::kNs:
      return "NS";
    case type::kPtr:
      return "PTR";
    case type::kSoa:
      return "SOA";
    case 16:
      return "TXT";
    case 33:
      return "SRV";
    case 65:
      return "HTTPS";
    default:
      return "TYPE" + std::to_string(t);
  }
}

// How long an answer may be kept: its records' smallest TTL; for a negative answer the SOA's
// (RFC 2308 section 5); nothing for failures.
std::uint32_t cache_ttl(const Message& m) {
  if (m.rcode != rcode::kNoError && m.rcode != rcode::kNxDomain) return 0;
  std::optional<std::uint32_t> ttl;
  for (const Record& r : m.answers) ttl = std::min(ttl.value_or(r.ttl), r.ttl);
  if (!ttl) {
    for (const Record& r : m.authorities) {
      if (r.type != type::kSoa || r.data.size() < 20) continue;
      const std::string_view tail = std::string_view(r.data).substr(r.data.size() - 4);
      std::uint32_t minimum = 0;
      for (char c : tail) minimum = minimum << 8 | static_cast<std::uint8_t>(c);
      ttl = std::min(r.ttl, minimum);
    }
  }
  return std::min(ttl.value_or(0), kMaxCacheTtl);
}

struct Key {
  std::string server;
  std::string name;
  std::uint16_t type;
  std::uint16_t klass;
  auto operator<=>(const Key&) const = default;
};

struct CacheEntry {
  Message message;
  Clock::time_point stored;
  Clock::time_point expires;
};

// One question on its way to the server; later askers of the same question wait for it.
struct Pending {
  explicit Pending(Executor executor) : done_signal(executor) { done_signal.expires_at(Clock::time_point::max()); }
  asio::steady_timer done_signal;
  bool done = false;
  std::optional<Message> message;
  std::string failure;
};

struct AddressHash {
  std::size_t operator()(const asio::ip::address& a) const {
    if (a.is_v4()) return std::hash<std::uint32_t>()(a.to_v4().to_uint());
    const auto bytes = a.to_v6().to_bytes();
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};

// The query moves into this frame: a question given up on by its time limit goes on running
// without anything of the asker's.
awaitable<Message> ask(Upstream& upstream, Message query) { co_return co_await upstream.exchange(query); }

class DnsServiceImpl;

// Asks one server only.
class ServerResolver final : public NameResolver {
 public:
  ServerResolver(DnsServiceImpl& service, std::string tag) : service_(service), tag_(std::move(tag)) {}
  awaitable<std::vector<asio::ip::address>> lookup(std::string_view name) override;

 private:
  DnsServiceImpl& service_;
  std::string tag_;
};

struct Server {
  config::DnsServer options;
  std::unique_ptr<Upstream> upstream;
  std::unique_ptr<ServerResolver> resolver;
  bool resolving_own_name = false;
};

struct Rule {
  std::unordered_set<std::string> suffixes;
  std::vector<std::string> rule_sets;
  std::string server;
};

class DnsServiceImpl final : public DnsService {
 public:
  DnsServiceImpl(Executor executor, const config::DnsOptions& options, DnsDependencies dependencies)
      : executor_(std::move(executor)), dependencies_(std::move(dependencies)) {
    for (const config::DnsServer& s : options.servers) {
      if (s.type != "local" && s.type != "https") {
        throw CoreError(fmt::format("dns: server \"{}\": type \"{}\" is not carried", s.tag, s.type));
      }
      auto server = std::make_unique<Server>();
      server->options = s;
      server->resolver = std::make_unique<ServerResolver>(*this, s.tag);
      servers_.emplace(s.tag, std::move(server));
      order_.push_back(s.tag);
    }
    if (order_.empty()) throw CoreError("dns: no server");
    final_ = options.final.empty() ? order_.front() : options.final;
    if (!servers_.contains(final_)) throw CoreError(fmt::format("dns.final: unknown server \"{}\"", final_));
    for (std::size_t i = 0; i < options.rules.size(); ++i) {
      const config::DnsRule& r = options.rules[i];
      if (!servers_.contains(r.server)) {
        throw CoreError(fmt::format("dns.rules[{}].server: unknown server \"{}\"", i, r.server));
      }
      Rule rule;
      for (const std::string& suffix : r.domain_suffix) rule.suffixes.insert(route::normalize_domain(suffix));
      rule.rule_sets = r.rule_set;
      rule.server = r.server;
      rules_.push_back(std::move(rule));
    }

    // The system's resolvers, read now: later the tunnel's routes may change what they reach.
    std::vector<asio::ip::udp::endpoint> system =
        dependencies_.local_servers.empty() ? read_resolv_conf(dependencies_.resolv_conf) : dependencies_.local_servers;
    const HostsTable hosts = read_hosts(dependencies_.hosts_file);
    for (const std::string& tag : order_) {
      Server& server = *servers_.at(tag);
      if (server.options.type == "local") {
        if (system.empty()) log::warn("dns: {}: no name server in {}", tag, dependencies_.resolv_conf);
        server.upstream = make_local_upstream(system, *dependencies_.dialer, hosts);
        continue;
      }
      if (!tls_) tls_ = std::make_unique<transport::TlsConnector>();
      HttpsDependencies https;
      https.dialer = dependencies_.dialer;
      https.tls = tls_.get();
      if (!server.options.detour.empty()) {
        https.detour = dependencies_.outbound ? dependencies_.outbound(server.options.detour) : nullptr;
        if (https.detour == nullptr) {
          throw CoreError(fmt::format("dns: server \"{}\": unknown detour \"{}\"", tag, server.options.detour));
        }
      }
      if (!server.options.domain_resolver.empty()) {
        const auto it = servers_.find(server.options.domain_resolver);
        if (it == servers_.end()) {
          throw CoreError(
              fmt::format("dns: server \"{}\": unknown domain_resolver \"{}\"", tag, server.options.domain_resolver));
        }
        https.server_resolver = it->second->resolver.get();
      }
      server.upstream = make_https_upstream(executor_, server.options, https);
    }
  }

  awaitable<std::string> answer(std::string_view wire, const Metadata& from) override {
    std::string why;
    std::optional<Message> query = parse(wire, &why);
    if (!query) {
      // A header we can answer to: tell the sender its message is malformed; else drop it.
      const auto header = parse_header(wire);
      if (!header || header->response) co_return std::string();
      log::debug("dns: malformed query from {}: {}", from.source_address.to_string(), why);
      Message reply = make_response(*header, rcode::kFormErr);
      reply.questions.clear();
      co_return serialize(reply);
    }
    if (query->response) co_return std::string();
    if (query->opcode != 0) co_return serialize(make_response(*query, rcode::kNotImp));
    if (query->questions.size() != 1) co_return serialize(make_response(*query, rcode::kFormErr));

    const Question& question = query->questions.front();
    const std::string name = normalize_name(question.name);
    Message reply = make_response(*query, rcode::kNoError);
    // Without IPv6 in the tunnel an AAAA answer would send the client to addresses it cannot
    // reach; no records (NOERROR) makes it use IPv4 at once.
    if (question.type == type::kAaaa && !dependencies_.ipv6) {
      co_return finish(*query, std::move(reply), from);
    }
    const std::string& server = server_for(name);
    try {
      Message result = co_await resolve(server, name, question.type, question.klass);
      reply.rcode = result.rcode;
      reply.authentic_data = result.authentic_data && (query->authentic_data || query->opt() != nullptr);
      reply.answers = std::move(result.answers);
      reply.authorities = std::move(result.authorities);
      for (Record& r : result.additionals) {
        if (r.type != type::kOpt) reply.additionals.push_back(std::move(r));
      }
    } catch (const std::exception& e) {
      log::warn("dns: {} {} via {} failed: {}", name, type_name(question.type), server, e.what());
      reply = make_response(*query, rcode::kServFail);
    }
    co_return finish(*query, std::move(reply), from);
  }

  std::vector<std::string> domains_of(const asio::ip::address& address) const override {
    const auto it = learnt_.find(address);
    if (it == learnt_.end() || it->second.crowded) return {};
    return it->second.names;
  }

  NameResolver* resolver(std::string_view tag) override {
    const auto it = servers_.find(std::string(tag));
    return it == servers_.end() ? nullptr : it->second->resolver.get();
  }

  awaitable<std::vector<asio::ip::address>> lookup(std::string_view name) override {
    const std::string normal = normalize_name(name);
    co_return co_await lookup_via(server_for(normal), normal);
  }

  // Addresses of a name from one server: A, then AAAA when there is no IPv4 address.
  awaitable<std::vector<asio::ip::address>> lookup_via(const std::string& tag, std::string_view name) {
    const std::string normal = normalize_name(name);
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(normal, ec);
    if (!ec) co_return std::vector<asio::ip::address>{literal};
    Server& server = *servers_.at(tag);
    // A server that needs itself to find its own address would wait on itself for ever.
    if (server.resolving_own_name && normal == normalize_name(server.options.server)) {
      throw CoreError(fmt::format("dns: server \"{}\" cannot resolve its own name", tag));
    }
    std::vector<asio::ip::address> addresses;
    std::string failure;
    for (const std::uint16_t t : {type::kA, type::kAaaa}) {
      try {
        const Message m = co_await resolve(tag, normal, t, kClassIn);
        for (const Record& r : m.answers) {
          if (r.type == t) {
            if (const auto a = r.address()) addresses.push_back(*a);
          }
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!addresses.empty()) break;
    }
    if (addresses.empty()) {
      throw CoreError(fmt::format("dns: no address for {}{}{}", normal, failure.empty() ? "" : ": ", failure));
    }
    co_return addresses;
  }

 private:
  const std::string& server_for(const std::string& name) const {
    if (name.size() > route::kMaxNameBytes) return final_;  // no matcher sees a name that long
    for (const Rule& rule : rules_) {
      if (!rule.suffixes.empty() && route::matches_suffix_set(rule.suffixes, name)) return rule.server;
      if (dependencies_.rule_sets != nullptr) {
        for (const std::string& set : rule.rule_sets) {
          if (dependencies_.rule_sets->match_domain(set, name)) return rule.server;
        }
      }
    }
    return final_;
  }

  // The answer to one question from one server: from the cache, from a query already on its
  // way, or from a new query. Throws CoreError on failure.
  awaitable<Message> resolve(const std::string& tag, const std::string& name, std::uint16_t t, std::uint16_t klass) {
    Key key{tag, name, t, klass};
    const Clock::time_point now = Clock::now();
    if (const auto it = cache_.find(key); it != cache_.end()) {
      if (it->second.expires > now) {
        Message m = it->second.message;
        const auto age = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored).count());
        for (auto* section : {&m.answers, &m.authorities, &m.additionals}) {
          for (Record& r : *section) r.ttl = r.ttl > age ? r.ttl - age : 0;
        }
        co_return m;
      }
      cache_.erase(it);
    }
    if (const auto it = pending_.find(key); it != pending_.end()) {
      std::shared_ptr<Pending> pending = it->second;
      while (!pending->done) {
        boost::system::error_code ignored;
        co_await pending->done_signal.async_wait(asio::redirect_error(use_awaitable, ignored));
      }
      if (!pending->message) throw CoreError(pending->failure);
      co_return *pending->message;
    }

    auto pending = std::make_shared<Pending>(executor_);
    pending_.emplace(key, pending);
    Server& server = *servers_.at(tag);
    const bool own_name = server.options.type == "https" && normalize_name(server.options.server) == name;
    std::string failure;
    try {
      const Message query = make_query(0, name, t);
      Message q = query;
      q.questions.front().klass = klass;
      if (own_name) server.resolving_own_name = true;
      Message response = co_await with_timeout(ask(*server.upstream, std::move(q)), kQueryLimit, "no answer in time");
      server.resolving_own_name = false;
      learn(name, response);
      if (const std::uint32_t ttl = cache_ttl(response); ttl > 0) store(key, response, ttl);
      log::debug("dns: {} {} via {}: rcode {}, {} answers", name, type_name(t), tag, response.rcode,
                 response.answers.size());
      pending->message = std::move(response);
    } catch (const std::exception& e) {
      if (own_name) server.resolving_own_name = false;
      failure = e.what();
      pending->failure = failure;
    }
    pending->done = true;
    pending->done_signal.cancel();
    pending_.erase(key);
    if (!pending->message) throw CoreError(failure);
    co_return *pending->message;
  }

  void store(const Key& key, const Message& m, std::uint32_t ttl) {
    const Clock::time_point now = Clock::now();
    if (cache_.size() >= kMaxCacheEntries) {
      std::erase_if(cache_, [now](const auto& item) { return item.second.expires <= now; });
      if (cache_.size() >= kMaxCacheEntries) cache_.erase(cache_.begin());
    }
    cache_[key] = CacheEntry{m, now, now + std::chrono::seconds(ttl)};
  }

  // Remembers which names each answered address was asked under (the name the client asked,
  // not a CNAME's target: rules are written for what users type). An address keeps every name
  // it was given, not only the latest: one address serves many names on a CDN, and the router
  // needs to know whether they agree.
  void learn(const std::string& name, const Message& m) {
    for (const Record& r : m.answers) {
      const auto address = r.address();
      if (!address) continue;
      Learnt& learnt = learnt_[*address];
      learnt.serial = ++learn_serial_;
      if (!learnt.crowded && std::find(learnt.names.begin(), learnt.names.end(), name) == learnt.names.end()) {
        if (learnt.names.size() < kMaxNamesPerAddress) {
          learnt.names.push_back(name);
        } else {
          // Dropping a name could leave only names that agree where the whole set does not.
          learnt.crowded = true;
          learnt.names.clear();
        }
      }
      order_learnt_.emplace_back(*address, learnt.serial);
    }
    while (learnt_.size() > kMaxLearnt && !order_learnt_.empty()) {
      const auto [address, serial] = order_learnt_.front();
      order_learnt_.pop_front();
      const auto it = learnt_.find(address);
      if (it != learnt_.end() && it->second.serial == serial) learnt_.erase(it);
    }
    // Stale order entries of re-learnt addresses are dropped as they reach the front; keep the
    // queue from growing without bound when the same addresses come back again and again.
    if (order_learnt_.size() > 4 * kMaxLearnt) {
      std::deque<std::pair<asio::ip::address, std::uint64_t>> live;
      for (const auto& entry : order_learnt_) {
        const auto it = learnt_.find(entry.first);
        if (it != learnt_.end() && it->second.serial == entry.second) live.push_back(entry);
      }
      order_learnt_ = std::move(live);
    }
  }

  // The reply as the client can take it: its own EDNS size, truncated for UDP when too big.
  std::string finish(const Message& query, Message reply, const Metadata& from) {
    if (query.opt() != nullptr) {
      Record opt;
      opt.type = type::kOpt;
      opt.klass = kOurUdpSize;
      reply.additionals.push_back(std::move(opt));
    }
    std::string wire = serialize(reply);
    if (from.network == Network::udp && wire.size() > query.udp_size()) {
      // RFC 1035 section 4.2.1 / RFC 7766: the client retries over TCP.
      reply.truncated = true;
      reply.answers.clear();
      reply.authorities.clear();
      std::erase_if(reply.additionals, [](const Record& r) { return r.type != type::kOpt; });
      wire = serialize(reply);
    }
    return wire;
  }

  struct Learnt {
    std::vector<std::string> names;
    bool crowded = false;  // more names than kept came with the address
    std::uint64_t serial = 0;
  };

  Executor executor_;
  DnsDependencies dependencies_;
  std::map<std::string, std::unique_ptr<Server>> servers_;
  std::vector<std::string> order_;
  std::string final_;
  std::vector<Rule> rules_;
  std::unique_ptr<transport::TlsConnector> tls_;
  std::map<Key, CacheEntry> cache_;
  std::map<Key, std::shared_ptr<Pending>> pending_;
  std::unordered_map<asio::ip::address, Learnt, AddressHash> learnt_;
  std::deque<std::pair<asio::ip::address, std::uint64_t>> order_learnt_;
  std::uint64_t learn_serial_ = 0;
};

awaitable<std::vector<asio::ip::address>> ServerResolver::lookup(std::string_view name) {
  co_return co_await service_.lookup_via(tag_, name);
}

}  // namespace

std::unique_ptr<DnsService> make_dns_service(Executor executor, const config::DnsOptions& options,
                                             DnsDependencies dependencies) {
  return std::make_unique<DnsServiceImpl>(std::move(executor), options, std::move(dependencies));
}

}  // namespace pellix::core::dns
