#include "app/app.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/file.h"
#include "common/log.h"
#include "common/text.h"
#include "config/config.h"
#include "dns/dns.h"
#include "inbound/mixed.h"
#include "net/dialer.h"
#include "outbound/outbound.h"
#include "route/dispatcher.h"
#include "route/router.h"
#include "route/rule_set.h"
#include "tun/claim.h"
#include "tun/tun.h"

namespace pellix::core::app {
namespace {

constexpr std::size_t kMaxConfigBytes = 64u << 20;
constexpr const char* kUsage = "usage: pellix-core check -c FILE | pellix-core run -c FILE\n";

struct Loaded {
  config::Config config;
  std::unique_ptr<route::RuleSets> rule_sets;
};

// The configuration and its rule sets, or the reason on standard error.
std::optional<Loaded> load(const char* path) {
  // A configuration is a regular file of modest size; `-c /dev/zero` or a FIFO must not hold the
  // core forever.
  auto text = read_regular_file(path, kMaxConfigBytes);
  if (!text) {
    std::fprintf(stderr, "read configuration %s: %s\n", escape_controls(path).c_str(), text.error().c_str());
    return std::nullopt;
  }
  auto config = config::parse_config(*text);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return std::nullopt;
  }
  auto rule_sets = route::load_rule_sets(config->route.rule_set);
  if (!rule_sets) {
    std::fprintf(stderr, "%s\n", rule_sets.error().c_str());
    return std::nullopt;
  }
  return Loaded{std::move(*config), std::move(*rule_sets)};
}

// The cache file: created in the working directory unless a path is given. A core with a TUN
// holds it under an exclusive lock for its life, so two tunnel cores never share one (an orphan
// of an earlier run is told by name). A core without one (the line test's probe, a local proxy
// only) just makes sure the file can be made: it must not be refused because a tunnel core runs,
// nor keep a tunnel from starting while it runs beside it. The core keeps nothing in the file
// yet beyond its header; what matters to the engine is that a file that cannot be made ends the
// start at once with "initialize cache-file".
class CacheFile {
 public:
  CacheFile(const config::CacheFile& options, bool exclusive) {
    const std::string path = options.path.empty() ? "cache.db" : options.path;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      return;
    }
    if (!exclusive) return;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      error_ = errno == EWOULDBLOCK ? "another core holds " + path : std::string(std::strerror(errno));
      return;
    }
    static constexpr char kHeader[] = "pellix-core cache 1\n";
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, kHeader, sizeof kHeader - 1, 0) != sizeof kHeader - 1) {
      error_ = std::strerror(errno);
    }
  }
  ~CacheFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// A flood of connections should meet the hard limit, not the usual soft 1024.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int run(Loaded loaded) {
  config::Config& config = loaded.config;
  log::Level level = log::Level::info;
  log::parse_level(config.log.level, level);
  log::set_level(config.log.disabled ? log::Level::off : level);
  log::set_timestamp(config.log.timestamp);
  log::info("pellix-core started: {} inbound(s), {} outbound(s), {} route rule(s)",
            config.tun.size() + config.mixed.size(), config.outbounds.size(), config.route.rules.size());

  std::optional<CacheFile> cache;
  if (config.cache_file.enabled) {
    cache.emplace(config.cache_file, !config.tun.empty());
    if (!cache->error().empty()) {
      log::error("initialize cache-file: {}", cache->error());
      return 1;
    }
  }
  raise_open_file_limit();

  asio::io_context io(1);
  Executor executor = io.get_executor();
  int status = 0;
  try {
    // Before anything else of the system is touched: a core that another core's tunnel keeps out
    // ends here, having changed nothing. The inbounds share this claim.
    std::shared_ptr<tun::TunnelClaim> tunnel_claim;
    if (!config.tun.empty()) tunnel_claim = tun::claim_tunnel();

    // The dialer first: it notes the default route's interface before the TUN changes routes.
    std::unique_ptr<net::Dialer> dialer = net::make_dialer(executor, nullptr, config.route.auto_detect_interface);

    std::map<std::string, std::unique_ptr<Outbound>, std::less<>> outbounds;
    for (const config::Outbound& o : config.outbounds) outbounds[o.tag] = outbound::make_outbound(o, *dialer);
    auto lookup = [&outbounds](std::string_view tag) -> Outbound* {
      auto it = outbounds.find(tag);
      return it == outbounds.end() ? nullptr : it->second.get();
    };

    bool ipv6 = false;
    for (const config::TunInbound& t : config.tun) {
      for (const config::Cidr& a : t.address) ipv6 = ipv6 || a.network.is_v6();
    }
    std::unique_ptr<dns::DnsService> dns;
    if (!config.dns.servers.empty()) {
      dns::DnsDependencies dependencies;
      dependencies.dialer = dialer.get();
      dependencies.rule_sets = loaded.rule_sets.get();
      dependencies.outbound = lookup;
      dependencies.ipv6 = ipv6;
      dns = dns::make_dns_service(executor, config.dns, std::move(dependencies));
      NameResolver* resolver = dns.get();
      if (!config.route.default_domain_resolver.empty()) resolver = dns->resolver(config.route.default_domain_resolver);
      dialer->set_resolver(resolver);
    }

    const std::string final_tag = config.route.final.empty() ? config.outbounds.front().tag : config.route.final;
    route::Router router(config.route, final_tag, lookup, loaded.rule_sets.get());
    Outbound* direct = nullptr;
    for (const config::Outbound& o : config.outbounds) {
      if (direct == nullptr && o.type() == "direct") direct = lookup(o.tag);
    }
    if (direct == nullptr) {
      outbounds["\x01bypass"] = outbound::make_direct_outbound("bypass", *dialer);
      direct = outbounds["\x01bypass"].get();
    }
    for (const auto& [tag, o] : outbounds) {
      if (!o->helper_servers().empty()) router.add_helper_bypass(o.get(), direct);
    }
    std::unique_ptr<Dispatcher> dispatcher = route::make_dispatcher(router);

    std::vector<std::unique_ptr<inbound::MixedInbound>> mixed;
    for (const config::MixedInbound& m : config.mixed) {
      mixed.push_back(inbound::make_mixed_inbound(executor, m, *dispatcher));
      mixed.back()->start();
      log::info("inbound {} (mixed) listening on {}:{}", m.tag, m.listen, mixed.back()->local_endpoint().port());
    }
    // A lost device ends the core: the engine sees it stop, and nothing is left leading traffic
    // into a tunnel that is no longer there.
    bool lost = false;
    auto on_lost = [&](const std::string& reason) {
      if (lost) return;
      lost = true;
      log::error("{}; pellix-core stopping", reason);
      io.stop();
    };
    std::vector<std::unique_ptr<tun::TunInbound>> tuns;
    for (const config::TunInbound& t : config.tun) {
      tuns.push_back(tun::make_tun_inbound(executor, t, *dispatcher, dns.get(), on_lost));
      tuns.back()->start();
      log::info("inbound {} (tun) started on {}", t.tag, t.interface_name);
    }

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int number) {
      if (ec) return;
      log::info("pellix-core stopping on signal {}", number);
      io.stop();
    });
    io.run();
    for (auto& t : tuns) t->stop();
    for (auto& m : mixed) m->stop();
    if (lost) status = 1;
  } catch (const std::exception& e) {
    log::error("start: {}", e.what());
    status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closed its end must cost one connection, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 4 || std::strcmp(argv[2], "-c") != 0 ||
      (std::strcmp(argv[1], "check") != 0 && std::strcmp(argv[1], "run") != 0)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::optional<Loaded> loaded = load(argv[3]);
  if (!loaded) return 1;
  if (std::strcmp(argv[1], "check") == 0) return 0;
  return run(std::move(*loaded));
}

}  // namespace pellix::core::app
