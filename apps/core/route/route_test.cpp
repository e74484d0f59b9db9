#include <gtest/gtest.h>

#include "route/dispatcher.h"
#include "route/router.h"
#include "route/rule_set.h"
#include "srs/srs.h"
#include "srs/testing/hostile_rule_sets.h"
#include "testing/testing.h"
#include "transport/tcp_stream.h"

namespace pellix::core::route {
namespace {

using asio::ip::make_address;

TEST(IsPrivate, CoversTheLocalRangesAndNothingPublic) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"127.0.0.1", true},       {"127.255.255.254", true},   {"10.1.2.3", true},         {"172.16.0.1", true},
      {"172.31.255.255", true},  {"172.32.0.1", false},       {"172.15.255.255", false},  {"192.168.1.1", true},
      {"100.64.0.1", true},      {"100.127.255.255", true},   {"100.128.0.1", false},     {"100.63.255.255", false},
      {"169.254.10.10", true},   {"192.0.2.1", false},        {"198.51.100.7", false},    {"203.0.113.9", false},
      {"198.18.0.1", false},     {"198.19.255.255", false},   {"8.8.8.8", false},         {"::1", true},
      {"fc00::1", true},         {"fdfe:dcba:9876::1", true}, {"fe80::1", true},          {"febf::1", true},
      {"fec0::1", false},        {"2001:db8::1", false},      {"2606:4700::1111", false}, {"::ffff:192.168.0.1", true},
      {"::ffff:8.8.4.4", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_private(make_address(text)), expected) << text;
}

class FakeOutbound : public Outbound {
 public:
  explicit FakeOutbound(std::string tag) : tag_(std::move(tag)) {}
  const std::string& tag() const override { return tag_; }
  std::string_view type() const override { return "fake"; }
  awaitable<std::unique_ptr<Stream>> connect(const Destination&) override {
    // A server that never answers.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(use_awaitable);
    co_return nullptr;
  }
  awaitable<std::unique_ptr<PacketConn>> listen_packet(const Destination&) override { co_return nullptr; }

 private:
  std::string tag_;
};

struct Outbounds {
  FakeOutbound direct{"direct"}, proxy{"proxy"}, other{"other"};
  Router::Lookup lookup() {
    return [this](std::string_view tag) -> Outbound* {
      if (tag == "direct") return &direct;
      if (tag == "proxy") return &proxy;
      if (tag == "other") return &other;
      return nullptr;
    };
  }
};

Metadata to_address(const char* address, const char* learnt = "") {
  Metadata m;
  m.inbound = "tun-in";
  m.destination = Destination::from_address(make_address(address), 443);
  m.domain = learnt;
  return m;
}

Metadata to_name(const char* name) {
  Metadata m;
  m.inbound = "mixed-in";
  m.destination = Destination::from_name(name, 443);
  return m;
}

// The rule set our builder refers to: suffix patterns, plus a keyword and a free pattern.
std::string domestic_rule_set() {
  srs::RuleSet set = srs::domain_suffix_rule_set({"cn", "example-domestic.com"});
  set.rules.push_back(
      {.items = {{srs::kDomainKeyword, {"taobao"}}, {srs::kDomainRegex, {"^img[0-9]+\\.static\\.net$"}}}});
  return srs::write(set);
}

TEST(Router, TakesTheFirstMatchingRuleThenFinal) {
  Outbounds out;
  auto sets = make_rule_sets({{"geosite-cn", domestic_rule_set()}});
  ASSERT_TRUE(sets) << sets.error();
  config::RouteOptions options;
  options.rules.push_back({.domain_suffix = {"baidu.com", ".qq.com", "CN-Only.Example"}, .outbound = "direct"});
  options.rules.push_back(
      {.ip_cidr = {*config::parse_cidr("1.0.1.0/24"), *config::parse_cidr("2400:da00::/32")}, .outbound = "direct"});
  options.rules.push_back({.rule_set = {"geosite-cn"}, .outbound = "other"});
  options.rules.push_back({.domain_suffix = {}, .outbound = "other"});  // an empty list matches nothing
  options.rules.push_back({.ip_is_private = true, .outbound = "direct"});
  Router router(options, "proxy", out.lookup(), sets->get());

  struct Case {
    Metadata metadata;
    Outbound* outbound;
    const char* rule;
  };
  const std::vector<Case> cases = {
      {to_name("www.baidu.com"), &out.direct, "rules[0] domain_suffix"},
      {to_name("baidu.com."), &out.direct, "rules[0] domain_suffix"},
      {to_name("notbaidu.com"), &out.proxy, "final"},
      {to_name("qq.com"), &out.direct, "rules[0] domain_suffix"},
      {to_name("x.cn-only.example"), &out.direct, "rules[0] domain_suffix"},
      {to_address("93.184.216.34", "map.BAIDU.com"), &out.direct, "rules[0] domain_suffix"},
      {to_address("1.0.1.77"), &out.direct, "rules[1] ip_cidr"},
      {to_address("1.0.2.1"), &out.proxy, "final"},
      {to_address("2400:da00::6666"), &out.direct, "rules[1] ip_cidr"},
      {to_name("1.0.1.77"), &out.proxy, "final"},  // a name is not an address
      {to_name("www.gov.cn"), &out.other, "rules[2] rule_set=geosite-cn"},
      {to_address("203.0.113.1", "shop.example-domestic.com"), &out.other, "rules[2] rule_set=geosite-cn"},
      {to_name("world.taobao.com"), &out.other, "rules[2] rule_set=geosite-cn"},
      {to_name("img12.static.net"), &out.other, "rules[2] rule_set=geosite-cn"},
      {to_name("img.static.net"), &out.proxy, "final"},
      {to_name("cn.example.org"), &out.proxy, "final"},
      {to_address("192.168.1.1"), &out.direct, "rules[4] ip_is_private"},
      {to_address("fd00::1"), &out.direct, "rules[4] ip_is_private"},
      {to_name("localhost"), &out.proxy, "final"},
      {to_address("198.18.0.1"), &out.proxy, "final"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.metadata));
    const Decision d = router.pick(c.metadata);
    EXPECT_EQ(d.outbound, c.outbound);
    EXPECT_EQ(d.rule, c.rule);
  }

  // A helper program's connection to its server, by address or by name, before every rule.
  router.add_bypass(Destination::from_address(make_address("203.0.113.7"), 443), &out.other);
  router.add_bypass(Destination::from_name("SS.example.net", 8388), &out.other);
  Metadata by_address = to_address("203.0.113.7");
  // The plugin resolved the server's name through the core; its own handshake may name another.
  Metadata by_learnt_name = to_address("198.51.100.2", "plugin-host.example");
  by_learnt_name.dns_names = {"cdn.example.org", "ss.example.net"};
  by_learnt_name.destination.port = 8388;
  Metadata other_port = to_address("203.0.113.7");
  other_port.destination.port = 80;
  EXPECT_EQ(router.pick(by_address).rule, "bypass of 203.0.113.7:443");
  EXPECT_EQ(router.pick(by_learnt_name).outbound, &out.other);
  EXPECT_EQ(router.pick(other_port).outbound, &out.proxy);

  // A plugin learns the address it dials when it starts, after the router was made; the flows
  // to that address carry no name, or another name of the same host.
  class Helper : public FakeOutbound {
   public:
    Helper() : FakeOutbound("helper") {}
    std::vector<Destination> helper_servers() const override { return servers; }
    std::vector<Destination> servers{Destination::from_name("Plugin.example.net", 8443)};
  } helper;
  router.add_helper_bypass(&helper, &out.other);
  Metadata plugin_flow = to_address("198.51.100.9", "doh.example.net");
  plugin_flow.destination.port = 8443;
  Metadata plugin_flow_by_name = to_address("198.51.100.10", "plugin.example.net");
  plugin_flow_by_name.destination.port = 8443;
  EXPECT_EQ(router.pick(plugin_flow).outbound, &out.proxy);
  EXPECT_EQ(router.pick(plugin_flow_by_name).rule, "bypass of plugin.example.net:8443");
  helper.servers.push_back(Destination::from_address(make_address("198.51.100.9"), 8443));
  EXPECT_EQ(router.pick(plugin_flow).rule, "bypass of 198.51.100.9:8443");
  helper.servers.pop_back();
  EXPECT_EQ(router.pick(plugin_flow).outbound, &out.proxy) << "a former address of the server is still bypassed";
}

// One address, several names from DNS answers: the names lead the way only when they all lead to
// the same outbound; a name the connection carries leads before any of them.
TEST(Router, FollowsNamesFromDnsOnlyWhereTheyAgree) {
  Outbounds out;
  auto sets = make_rule_sets({{"geosite-cn", domestic_rule_set()}});
  ASSERT_TRUE(sets) << sets.error();
  config::RouteOptions options;
  options.rules.push_back({.ip_cidr = {*config::parse_cidr("1.0.1.0/24")}, .outbound = "direct"});
  options.rules.push_back({.rule_set = {"geosite-cn"}, .outbound = "direct"});
  options.rules.push_back({.domain_suffix = {"other.example"}, .outbound = "other"});
  Router router(options, "proxy", out.lookup(), sets->get());

  struct Case {
    const char* what;
    std::string address;
    const char* carried;
    std::vector<std::string> dns_names;
    Outbound* outbound;
    const char* rule;
  };
  const std::string abroad = "203.0.113.5", home = "1.0.1.9";
  const Case cases[] = {
      {"one name from DNS", abroad, "", {"www.gov.cn"}, &out.direct, "rules[1] rule_set=geosite-cn"},
      {"names that agree", abroad, "", {"www.gov.cn", "img1.static.net"}, &out.direct, "rules[1] rule_set=geosite-cn"},
      {"a domestic and a foreign name", abroad, "", {"www.gov.cn", "news.example.org"}, &out.proxy, "final"},
      {"the same the other way round", abroad, "", {"news.example.org", "www.gov.cn"}, &out.proxy, "final"},
      {"names part, domestic address", home, "", {"www.gov.cn", "a.other.example"}, &out.direct, "rules[0] ip_cidr"},
      {"a foreign name, a domestic address", home, "", {"news.example.org"}, &out.direct, "rules[0] ip_cidr"},
      {"carried foreign, DNS domestic", abroad, "news.example.org", {"www.gov.cn"}, &out.proxy, "final"},
      {"carried domestic, DNS foreign", abroad, "x.gov.cn", {"x.example"}, &out.direct, "rules[1] rule_set=geosite-cn"},
      {"no name at all", abroad, "", {}, &out.proxy, "final"},
  };
  for (const Case& c : cases) {
    Metadata m = to_address(c.address.c_str(), c.carried);
    m.dns_names = c.dns_names;
    const Decision d = router.pick(m);
    EXPECT_EQ(d.outbound, c.outbound) << c.what;
    EXPECT_EQ(d.rule, c.rule) << c.what;
  }
  Metadata logged = to_address("203.0.113.5");
  logged.dns_names = {"www.gov.cn", "news.example.org"};
  EXPECT_EQ(describe(logged), "tcp -> 203.0.113.5:443 (dns: www.gov.cn, news.example.org)");
}

TEST(RuleSets, RefusesFilesItCannotUse) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not a rule set", "SRS"},
      {"a rule-set source file", "{\"version\": 1, \"rules\": []}"},
  };
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(make_rule_sets({{"x", bytes}})) << what;
  config::RuleSet missing{
      .tag = "geosite-cn", .type = "local", .format = "binary", .path = "/nonexistent/geosite-cn.srs"};
  auto loaded = load_rule_sets({missing});
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("route.rule_set[0].path: cannot read \"/nonexistent/geosite-cn.srs\""))
      << loaded.error();
}

// Names no DNS name can be never reach a matcher: a flow to one is refused, a learnt one is set
// aside and the address decides.
TEST(Router, RefusesNamesLongerThanANameCanBe) {
  Outbounds out;
  srs::RuleSet set{.rules = {srs::testing::plain_rule({srs::testing::strings(srs::kDomainKeyword, {"zzz"})}, true)}};
  auto sets = make_rule_sets({{"not-zzz", srs::write(set)}});
  ASSERT_TRUE(sets) << sets.error();
  config::RouteOptions options;
  options.rules.push_back({.rule_set = {"not-zzz"}, .outbound = "other"});
  Router router(options, "proxy", out.lookup(), sets->get());
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd');  // 253 bytes
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_EQ(router.pick(to_name(longest.c_str())).outbound, &out.other);
  EXPECT_EQ(router.pick(to_name((longest + ".").c_str())).outbound, &out.other);
  for (const std::string& name : {longest + "e", std::string(60'000, 'a')}) {
    const Decision d = router.pick(to_name(name.c_str()));
    EXPECT_EQ(d.outbound, nullptr) << name.size();
    EXPECT_EQ(d.rule, "refused: a name longer than 253 bytes");
  }
  const std::string learnt(60'000, 'a');
  const Decision by_address = router.pick(to_address("203.0.113.1", learnt.c_str()));
  EXPECT_EQ(by_address.outbound, &out.other);  // the inverted keyword holds for an address without a name
}

// A rule set's address, port and network items are told the flow's facts, and an item the core
// cannot know (a process) never makes a rule hold.
TEST(Router, TellsRuleSetsTheFlowsAddressPortAndNetwork) {
  Outbounds out;
  using srs::testing::plain_rule;
  using srs::testing::strings;
  srs::RuleSet set{.rules = {
                       plain_rule({srs::Item{.type = srs::kIpCidr,
                                             .ranges = {srs::testing::v4_range({1, 0, 1, 0}, {1, 0, 1, 255})}}}),
                       plain_rule({strings(srs::kDomainKeyword, {"game"}), strings(srs::kNetwork, {"udp"}),
                                   strings(srs::kPortRange, {"27000:27100"})}),
                       plain_rule({strings(srs::kProcessName, {"curl"})}, true),
                   }};
  auto sets = make_rule_sets({{"set", srs::write(set)}});
  ASSERT_TRUE(sets) << sets.error();
  config::RouteOptions options;
  options.rules.push_back({.rule_set = {"set"}, .outbound = "direct"});
  Router router(options, "proxy", out.lookup(), sets->get());
  Metadata game = to_name("eu.game.example");
  game.network = Network::udp;
  game.destination.port = 27015;
  Metadata game_tcp = game;
  game_tcp.network = Network::tcp;
  Metadata game_other_port = game;
  game_other_port.destination.port = 443;
  struct Case {
    const char* what;
    Metadata metadata;
    Outbound* outbound;
  };
  const std::vector<Case> cases = {
      {"address in the set", to_address("1.0.1.9"), &out.direct},
      {"address outside", to_address("1.0.2.9"), &out.proxy},
      {"name, network and port", game, &out.direct},
      {"other network", game_tcp, &out.proxy},
      {"other port", game_other_port, &out.proxy},
      {"an inverted process rule", to_name("example.org"), &out.proxy},
  };
  for (const Case& c : cases) EXPECT_EQ(router.pick(c.metadata).outbound, c.outbound) << c.what;
}

// The core takes exactly the hostile files the reader takes, and starts on none of the others.
TEST(RuleSets, LoadsTheHostileFilesTheReaderTakes) {
  for (const srs::testing::HostileFile& f : srs::testing::hostile_rule_sets()) {
    auto sets = make_rule_sets({{"x", f.bytes}});
    EXPECT_EQ(sets.has_value(), f.accepted) << f.what << ": " << (sets ? "" : sets.error());
    if (!sets) {
      EXPECT_TRUE(sets.error().starts_with("rule-set \"x\": ")) << sets.error();
    }
  }
}

TEST(RuleSets, ReadsTheShippedFile) {
  config::RuleSet shipped{.tag = "geosite-cn",
                          .type = "local",
                          .format = "binary",
                          .path = std::string(PELLIX_SOURCE_ROOT) + "/packages/route-rules/sing-box/geosite-cn.srs"};
  auto loaded = load_rule_sets({shipped});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE((*loaded)->match_domain("geosite-cn", "www.baidu.com"));
  EXPECT_TRUE((*loaded)->match_domain("geosite-cn", "news.cn"));
  EXPECT_FALSE((*loaded)->match_domain("geosite-cn", "example.org"));
  EXPECT_FALSE((*loaded)->match_domain("other", "www.baidu.com"));
}

TEST(Relay, PassesEachDirectionsEndOnAndEndsIdleFlows) {
  asio::io_context io;
  testing::run(io, []() -> awaitable<void> {
    auto [app, client_side] = co_await testing::tcp_pair();
    auto [remote_side, server] = co_await testing::tcp_pair();
    transport::TcpStream client(std::move(client_side)), remote(std::move(remote_side));
    Executor ex = co_await asio::this_coro::executor;
    RelayResult counts;
    bool relayed = false;
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          counts = co_await relay(client, remote, std::chrono::seconds(30));
          relayed = true;
        },
        asio::detached);
    // The request and its end reach the server; the answer comes back after it.
    co_await asio::async_write(app, asio::buffer(std::string("request")), use_awaitable);
    app.shutdown(asio::ip::tcp::socket::shutdown_send);
    EXPECT_EQ(co_await testing::read_all(server), "request");
    co_await asio::async_write(server, asio::buffer(std::string(100000, 'a')), use_awaitable);
    server.shutdown(asio::ip::tcp::socket::shutdown_send);
    EXPECT_EQ((co_await testing::read_all(app)).size(), 100000u);
    while (!relayed) co_await asio::post(ex, use_awaitable);
    EXPECT_EQ(counts.up, 7u);
    EXPECT_EQ(counts.down, 100000u);
    EXPECT_FALSE(counts.idle);
    EXPECT_EQ(counts.error, "");

    // A flow where neither side says anything ends at the idle limit.
    auto [app2, client2] = co_await testing::tcp_pair();
    auto [remote2, server2] = co_await testing::tcp_pair();
    transport::TcpStream c2(std::move(client2)), r2(std::move(remote2));
    EXPECT_TRUE((co_await relay(c2, r2, std::chrono::milliseconds(50))).idle);
    EXPECT_EQ(co_await testing::read_all(app2), "");
    EXPECT_EQ(co_await testing::read_all(server2), "");
  }());
}

// A TCP stream that hides its socket, so that the relay copies through its own buffer.
class CopiedStream final : public Stream {
 public:
  explicit CopiedStream(asio::ip::tcp::socket socket) : tcp_(std::move(socket)) {}
  awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override { return tcp_.read_some(buffer); }
  awaitable<void> write(asio::const_buffer buffer) override { return tcp_.write(buffer); }
  void shutdown_send() override { tcp_.shutdown_send(); }
  void close() override { tcp_.close(); }

 private:
  transport::TcpStream tcp_;
};

std::unique_ptr<Stream> relay_side(asio::ip::tcp::socket socket, bool plain) {
  if (plain) return std::make_unique<transport::TcpStream>(std::move(socket));
  return std::make_unique<CopiedStream>(std::move(socket));
}

std::string bulk(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 9));
  return s;
}

// Both sides plain TCP (the kernel moves the bulk), one side not (the relay copies it), neither.
struct Sides {
  const char* name;
  bool client_plain, remote_plain;
};
const Sides kSides[] = {{"both plain", true, true}, {"client copied", false, true}, {"neither plain", false, false}};

// An app and a server with the relay between them, running from the start.
struct RelayedFlow {
  asio::ip::tcp::socket app, server;
  std::unique_ptr<Stream> client, remote;
  RelayResult counts;
  bool relayed = false;
};

awaitable<std::unique_ptr<RelayedFlow>> start_relay(const Sides& sides, std::chrono::steady_clock::duration idle) {
  Executor ex = co_await asio::this_coro::executor;
  auto [app, client_side] = co_await testing::tcp_pair();
  auto [remote_side, server] = co_await testing::tcp_pair();
  auto flow = std::make_unique<RelayedFlow>(RelayedFlow{std::move(app), std::move(server),
                                                        relay_side(std::move(client_side), sides.client_plain),
                                                        relay_side(std::move(remote_side), sides.remote_plain)});
  RelayedFlow* f = flow.get();
  asio::co_spawn(
      ex,
      [f, idle]() -> awaitable<void> {
        f->counts = co_await relay(*f->client, *f->remote, idle);
        f->relayed = true;
      },
      asio::detached);
  co_return flow;
}

TEST(Relay, CarriesBulkBothWaysAtOnceAndPassesEachEndOn) {
  for (const Sides& sides : kSides) {
    asio::io_context io;
    testing::run(io, [&]() -> awaitable<void> {
      Executor ex = co_await asio::this_coro::executor;
      auto flow = co_await start_relay(sides, std::chrono::seconds(30));
      auto& [app, server, client, remote, counts, relayed] = *flow;
      const std::string up = bulk(3 * 1024 * 1024 + 17, 1), down = bulk(5 * 1024 * 1024 + 3, 2);
      // Each side writes all, then ends its sending, while reading what comes to it.
      auto send_all = [](asio::ip::tcp::socket& socket, const std::string& bytes) -> awaitable<void> {
        co_await asio::async_write(socket, asio::buffer(bytes), use_awaitable);
        socket.shutdown(asio::ip::tcp::socket::shutdown_send);
      };
      asio::co_spawn(ex, send_all(app, up), asio::detached);
      asio::co_spawn(ex, send_all(server, down), asio::detached);
      std::string at_server, at_app;
      bool server_done = false;
      asio::co_spawn(
          ex,
          [&]() -> awaitable<void> {
            at_server = co_await testing::read_all(server);
            server_done = true;
          },
          asio::detached);
      at_app = co_await testing::read_all(app);
      while (!server_done || !relayed) co_await asio::post(ex, use_awaitable);
      EXPECT_TRUE(at_server == up) << sides.name << ": " << at_server.size() << " of " << up.size() << " bytes up";
      EXPECT_TRUE(at_app == down) << sides.name << ": " << at_app.size() << " of " << down.size() << " bytes down";
      EXPECT_EQ(counts.up, up.size()) << sides.name;
      EXPECT_EQ(counts.down, down.size()) << sides.name;
      EXPECT_FALSE(counts.idle) << sides.name;
      EXPECT_EQ(counts.error, "") << sides.name;
    }());
  }
}

TEST(Relay, AResetOrSilenceInTheMiddleOfABulkTransferEndsTheFlow) {
  for (const Sides& sides : kSides) {
    for (const bool reset : {true, false}) {
      const std::string name = std::string(sides.name) + (reset ? ", reset" : ", silence");
      asio::io_context io;
      testing::run(io, [&]() -> awaitable<void> {
        Executor ex = co_await asio::this_coro::executor;
        auto flow = co_await start_relay(sides, std::chrono::milliseconds(300));
        auto& [app, server, client, remote, counts, relayed] = *flow;
        // Enough that the relay is well into the bulk, then the server resets or falls silent.
        const std::string down = bulk(2 * 1024 * 1024, 3);
        co_await asio::async_write(server, asio::buffer(down), use_awaitable);
        std::string at_app(down.size(), '\0');
        co_await asio::async_read(app, asio::buffer(at_app), use_awaitable);
        EXPECT_TRUE(at_app == down) << name;
        if (reset) {
          server.set_option(asio::socket_base::linger(true, 0));
          server.close();
        }
        // The app sees the end of the flow either way.
        co_await testing::read_all(app);
        while (!relayed) co_await asio::post(ex, use_awaitable);
        EXPECT_EQ(counts.down, down.size()) << name;
        EXPECT_EQ(counts.idle, !reset) << name;
        EXPECT_EQ(counts.error.empty(), !reset) << name << ": " << counts.error;
      }());
    }
  }
}

// An outbound that answers late and then reads its destination.
class LateOutbound : public FakeOutbound {
 public:
  LateOutbound() : FakeOutbound("late") {}
  awaitable<std::unique_ptr<Stream>> connect(const Destination& to) override {
    asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await later.async_wait(use_awaitable);
    seen.push_back(to.to_string());
    co_return nullptr;
  }
  std::vector<std::string> seen;
};

TEST(Dispatcher, AnAbandonedConnectStillHasItsDestination) {
  asio::io_context io;
  LateOutbound late;
  testing::run(io, [](LateOutbound& outbound) -> awaitable<void> {
    Router router(
        {}, "late", [&](std::string_view) -> Outbound* { return &outbound; }, nullptr);
    auto dispatcher = make_dispatcher(router, {.connect_timeout = std::chrono::milliseconds(10)});
    for (int i = 0; i < 20; ++i) {
      auto [app, client_side] = co_await testing::tcp_pair();
      co_await dispatcher->handle_stream(std::make_unique<transport::TcpStream>(std::move(client_side)),
                                         to_name("abandoned.example"));
    }
    // The flows' frames are gone; their connects finish now and read the destination.
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await wait.async_wait(use_awaitable);
  }(late));
  ASSERT_EQ(late.seen.size(), 20u);
  for (const std::string& s : late.seen) EXPECT_EQ(s, "abandoned.example:443");
}

TEST(Dispatcher, AServerThatNeverAnswersEndsOnlyItsFlow) {
  asio::io_context io;
  testing::run(io, []() -> awaitable<void> {
    Outbounds out;
    Router router({}, "proxy", out.lookup(), nullptr);
    auto dispatcher = make_dispatcher(router, {.connect_timeout = std::chrono::milliseconds(50)});
    auto [app, client_side] = co_await testing::tcp_pair();
    co_await dispatcher->handle_stream(std::make_unique<transport::TcpStream>(std::move(client_side)),
                                       to_name("example.com"));
    // The client's connection is closed, not left hanging.
    EXPECT_EQ(co_await testing::read_all(app), "");
  }());
}

// A flow to a name no DNS name can be is refused before any outbound is asked: the stream is
// closed, and a packet flow fails with the reason.
class RecordingOutbound : public FakeOutbound {
 public:
  RecordingOutbound() : FakeOutbound("recording") {}
  awaitable<std::unique_ptr<Stream>> connect(const Destination& to) override {
    asked.push_back(to.to_string());
    co_return nullptr;
  }
  awaitable<std::unique_ptr<PacketConn>> listen_packet(const Destination& to) override {
    asked.push_back(to.to_string());
    co_return nullptr;
  }
  std::vector<std::string> asked;
};

TEST(Dispatcher, RefusesAFlowToANameLongerThanANameCanBe) {
  asio::io_context io;
  RecordingOutbound recording;
  testing::run(io, [](RecordingOutbound& outbound) -> awaitable<void> {
    Router router(
        {}, "recording", [&](std::string_view) -> Outbound* { return &outbound; }, nullptr);
    auto dispatcher = make_dispatcher(router, {.connect_timeout = std::chrono::milliseconds(10)});
    const std::string name(60'000, 'a');
    auto [app, client_side] = co_await testing::tcp_pair();
    co_await dispatcher->handle_stream(std::make_unique<transport::TcpStream>(std::move(client_side)),
                                       to_name(name.c_str()));
    EXPECT_EQ(co_await testing::read_all(app), "");
    Metadata udp = to_name(name.c_str());
    udp.network = Network::udp;
    std::string failure;
    try {
      co_await dispatcher->open_packet(udp);
    } catch (const CoreError& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "refused: a name longer than 253 bytes");
  }(recording));
  EXPECT_TRUE(recording.asked.empty());
}

}  // namespace
}  // namespace pellix::core::route
