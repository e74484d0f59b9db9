// The core with its TUN in the test network's client namespace, on the configuration the
// desktop program writes for a Shadowsocks line with smart routing on: what the origin, the
// resolvers and the policy rules see. Each test gets a fresh network (netlab.py run); the DNS
// cases run twice, with a DoH server speaking HTTP/2 and with one speaking HTTP/1.1 only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_lab.h"

namespace pellix::core::lab {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kMethod = "aes-256-gcm";

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.emplace(builder_.build(shadowsocks_line(kMethod)), builder_.home.path() / "core");
    ASSERT_TRUE(core_->wait_until_carrying()) << "the tunnel never carried a page; the core's log:\n" << core_->log();
  }
  void TearDown() override {
    if (core_) {
      EXPECT_THAT(core_->log(), Not(HasSubstr(lab_.shadowsocks(kMethod).at("password").get<std::string>())))
          << "the log shows the line's password";
    }
  }

  // What the origin saw for a page, with the failure spelled out.
  std::string seen(const std::string& url) {
    const std::optional<std::string> answer = fetch(url);
    return answer ? *answer : "(no answer to " + url + ")";
  }

  const Lab& lab_ = Lab::current();
  Builder builder_;
  std::optional<RunningCore> core_;
};

TEST_F(Tunnel, PagesByAddressAndByNameReachTheOriginThroughTheShadowsocksServer) {
  for (const std::string& host : {lab_.text(Pointer("/origin/address")), lab_.text(Pointer("/origin/address6")),
                                  lab_.text(Pointer("/origin/name"))}) {
    const std::string peer = seen(page(host));
    EXPECT_TRUE(lab_.is_server_side(peer)) << host << ": the origin saw " << peer;
  }
}

TEST_F(Tunnel, ADomesticNameGoesDirectAndIsResolvedByTheDomesticResolver) {
  const std::string name = lab_.text(Pointer("/domestic/name"));
  EXPECT_EQ(seen(page(name)), lab_.client_address()) << "the origin sees the client itself";
  // The domestic DoH server was asked for the name by the client itself: directly, not through
  // the line.
  EXPECT_THAT(test_support::read_file(lab_.text(Pointer("/doh/log"))),
              HasSubstr(lab_.client_address() + " " + name + " A"));
}

TEST_F(Tunnel, PrivateAddressesGoDirect) {
  EXPECT_EQ(seen(page(lab_.text(Pointer("/private/address")))), lab_.client_address());
  EXPECT_EQ(seen(page(lab_.text(Pointer("/private/address6")))), lab_.text(Pointer("/client_address6")));
}

TEST_F(Tunnel, DnsQueriesToAnyAddressAreAnsweredByTheCore) {
  // The lab's own DNS server, an address where nothing listens, a private one: every query is
  // the core's to answer. The whoami answer names the address the lab's resolvers were asked
  // from: the server side of the line for the core's foreign resolver, the client itself for a
  // query that slipped past the core.
  const std::string whoami = lab_.text(Pointer("/dns/whoami"));
  const std::string origin = lab_.text(Pointer("/origin/name"));
  for (const std::string& server :
       {lab_.text(Pointer("/dns/address")), lab_.text(Pointer("/unrouted_address")), std::string("192.168.77.53")}) {
    for (const bool tcp : {false, true}) {
      const std::string how = server + (tcp ? " over TCP" : " over UDP");
      const std::optional<std::string> txt = dig(server, whoami, "TXT", tcp);
      ASSERT_TRUE(txt) << how << ": no answer";
      const std::size_t space = txt->find(' ');
      ASSERT_TRUE(txt->size() > 2 && txt->front() == '"' && txt->back() == '"' && space != std::string::npos)
          << how << ": " << *txt;
      const std::string asked_from = txt->substr(space + 1, txt->size() - space - 2);
      EXPECT_TRUE(lab_.is_server_side(asked_from)) << how << ": the resolvers were asked from " << asked_from;
      EXPECT_EQ(dig(server, origin, "A", tcp), lab_.text(Pointer("/origin/address"))) << how;
    }
  }
}

TEST_F(Tunnel, UdpGoesThroughTheShadowsocksRelay) {
  for (const std::string& host : {lab_.text(Pointer("/origin/address")), lab_.text(Pointer("/origin/address6"))}) {
    const std::optional<std::string> peer = udp_whoami(host);
    ASSERT_TRUE(peer) << host << ": no answer";
    EXPECT_TRUE(lab_.is_server_side(*peer)) << host << ": the UDP server saw " << *peer;
  }
}

// A connection to a destination the server cannot reach: ss-server closes it unanswered, as it
// would a refused password, or resets it, depending on when its own connect fails. The log says
// which of the two the core saw, not a guess at a wrong password.
TEST_F(Tunnel, AnUnreachableDestinationIsLoggedAsWhatTheServerDid) {
  const std::string unreachable = lab_.text(Pointer("/unrouted_address"));
  EXPECT_EQ(fetch(page(unreachable), 4s), std::nullopt);
  const std::string flow = "-> " + unreachable + ":80: ";
  const std::string closed = flow + "shadowsocks: the server closed the connection without answering";
  const std::string reset = flow + "Connection reset by peer";
  EXPECT_TRUE(netlab::eventually(
      [&] {
        const std::string log = core_->log();
        return log.find(closed) != std::string::npos || log.find(reset) != std::string::npos;
      },
      8s))
      << "the core's log:\n"
      << core_->log();
  EXPECT_THAT(core_->log(), Not(HasSubstr("wrong password")));
}

// A large download, then a flood: a thousand connections through the line at once, all held
// open until every one has had its answer. None is lost and the core stays up for the next page.
TEST_F(Tunnel, ADownloadAndThenAThousandConnectionsAtOnceAreAllCarried) {
  const std::string download =
      "http://" + lab_.text(Pointer("/origin/address")) + lab_.text(Pointer("/origin/download_path"));
  const netlab::Output fetched =
      netlab::run({"curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", download}, 120s);
  EXPECT_EQ(fetched.out, std::to_string(lab_.number(Pointer("/origin/download_bytes")))) << fetched.err;
  const netlab::Output flood = netlab::run(
      {"python3", netlab::script().string(), "tcp-flood", lab_.text(Pointer("/origin/address")), "80", "1000"}, 120s);
  ASSERT_EQ(flood.status, 0) << flood.err;
  const nlohmann::json report = nlohmann::json::parse(flood.out);
  EXPECT_EQ(report.at("completed"), 1000)
      << report.dump() << "\nthe core's log ends:\n"
      << core_->log().substr(core_->log().size() > 2000 ? core_->log().size() - 2000 : 0);
  ASSERT_TRUE(core_->process().running()) << "the core ended under the flood";
  EXPECT_TRUE(lab_.is_server_side(seen(page(lab_.text(Pointer("/origin/address"))))));
}

// Every AEAD cipher, TCP and UDP, with the server given by address and by name.
TEST(TunnelCiphers, EachCipherCarriesTcpAndUdp) {
  const Lab& lab = Lab::current();
  Builder builder;
  const std::string origin = lab.text(Pointer("/origin/address"));
  int run = 0;
  for (const char* method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    for (const bool by_name : {false, true}) {
      const std::string what = std::string(method) + (by_name ? ", server by name" : ", server by address");
      RunningCore core(builder.build(shadowsocks_line(method, by_name)), builder.home.path() / std::to_string(run++));
      ASSERT_TRUE(core.wait_until_carrying()) << what << ": the tunnel never carried a page; the core's log:\n"
                                              << core.log();
      const std::optional<std::string> udp = udp_whoami(origin);
      EXPECT_TRUE(udp && lab.is_server_side(*udp)) << what << ": UDP " << udp.value_or("(no answer)");
      EXPECT_TRUE(core.stop()) << what << ": the core outlived its termination";
      ASSERT_FALSE(interface_exists()) << what << ": the interface outlived the core";
    }
  }
}

// A page by name with the name's address given to curl (it asks no DNS): what the origin saw.
std::optional<std::string> fetch_by_name_at(const std::string& name, const std::string& address) {
  const netlab::Output out =
      netlab::run({"curl", "-sS", "--noproxy", "*", "-m", "8", "--resolve", name + ":80:" + address, page(name)}, 10s);
  if (out.status != 0) return std::nullopt;
  return trim(out.out);
}

// A domestic and a foreign name of one CDN address. Whichever the resolver answered last, each
// connection goes where the name it carries says: the domestic site directly, the foreign one
// through the line. A datagram to the address names no site, and the two names part ways: the
// address decides (not domestic: through the line).
TEST(TunnelRouting, EachConnectionGoesWhereItsOwnNameSaysWhicheverNameWasResolvedLast) {
  const Lab& lab = Lab::current();
  Builder builder;
  const std::string address = lab.text(Pointer("/shared/address"));
  const std::string domestic = lab.text(Pointer("/shared/domestic"));
  const std::string foreign = lab.text(Pointer("/shared/foreign"));
  const std::string dns = lab.text(Pointer("/dns/address"));
  int run = 0;
  for (const auto& order : {std::pair{domestic, foreign}, std::pair{foreign, domestic}}) {
    const std::string what = order.first + " resolved first, then " + order.second;
    // A fresh core each time: its cache answers a question again without a new answer.
    RunningCore core(builder.build(shadowsocks_line(kMethod)), builder.home.path() / std::to_string(run++));
    ASSERT_TRUE(core.wait_until_carrying()) << what << ": " << core.log();
    for (const std::string& name : {order.first, order.second}) {
      ASSERT_EQ(dig(dns, name, "A"), address) << what << ": " << name;
    }
    EXPECT_EQ(fetch_by_name_at(domestic, address), lab.client_address()) << what << ": the domestic site";
    const std::optional<std::string> through_line = fetch_by_name_at(foreign, address);
    EXPECT_TRUE(through_line && lab.is_server_side(*through_line))
        << what << ": the foreign site was seen from " << through_line.value_or("(no answer)");
    const std::optional<std::string> udp = udp_whoami(address);
    EXPECT_TRUE(udp && lab.is_server_side(*udp))
        << what << ": UDP to the address was seen from " << udp.value_or("(no answer)") << "\n"
        << core.log();
  }
}

// A Shadowsocks server that answers UDP from another of its addresses than the one dialled: the
// replies authenticate under the line's key, and the client takes them.
TEST(TunnelUdp, RepliesFromAnotherAddressOfTheServerAreTaken) {
  const Lab& lab = Lab::current();
  Builder builder;
  const nlohmann::json& server = lab.json().at("shadowsocks_other_reply_address");
  Json line = shadowsocks_line(server.at("method").get<std::string>());
  line["outbounds"][0]["server_port"] = server.at("port");
  RunningCore core(builder.build(line), builder.home.path() / "core");
  ASSERT_TRUE(core.wait_until_carrying()) << core.log();
  for (const std::string& host : {lab.text(Pointer("/origin/address")), lab.text(Pointer("/origin/address6"))}) {
    const std::optional<std::string> peer = udp_whoami(host);
    EXPECT_TRUE(peer && lab.is_server_side(*peer))
        << host << ": the UDP whoami's answer, replied from " << server.at("reply_address").get<std::string>() << ": "
        << peer.value_or("(none)") << "\n"
        << core.log();
  }
}

// The engine ends the core without warning. What it leaves must not stand in the way: the
// client reaches the server namespace directly, and the next start installs its rules once.
TEST(TunnelLifecycle, AfterAKillTheNetworkWorksDirectlyAndARestartLeavesOneSetOfRules) {
  const Lab& lab = Lab::current();
  Builder builder;
  const Json config = builder.build(shadowsocks_line(kMethod));
  const std::string origin = page(lab.text(Pointer("/origin/address")));
  const std::string dns = lab.text(Pointer("/dns/address"));
  const std::string whoami = lab.text(Pointer("/dns/whoami"));

  std::string first_rules;
  {
    RunningCore core(config, builder.home.path() / "first");
    ASSERT_TRUE(core.wait_until_carrying()) << core.log();
    first_rules = policy_rules();
    ASSERT_EQ(core.stop(SIGKILL), 128 + SIGKILL);
  }
  EXPECT_EQ(fetch(origin), lab.client_address()) << "after the kill, pages go direct";
  EXPECT_EQ(dig(dns, whoami, "TXT"), "\"dns " + lab.client_address() + "\"") << "and so does DNS";
  EXPECT_EQ(udp_whoami(lab.text(Pointer("/origin/address"))), lab.client_address()) << "and UDP";

  RunningCore again(config, builder.home.path() / "second");
  ASSERT_TRUE(again.wait_until_carrying()) << "the start after a kill; the core's log:\n" << again.log();
  EXPECT_EQ(policy_rules(), first_rules) << "one set of rules, as after the first start";
}

TEST(TunnelLifecycle, AStopLeavesTheNetworkAsItWas) {
  const Lab& lab = Lab::current();
  Builder builder;
  const std::string before = policy_rules();
  const std::string routes_before = netlab::run({"ip", "route", "show", "table", "all"}).out;
  RunningCore core(builder.build(shadowsocks_line(kMethod)), builder.home.path() / "core");
  ASSERT_TRUE(core.wait_until_carrying()) << core.log();
  EXPECT_TRUE(core.stop(SIGTERM)) << "the core outlived its termination; its log:\n" << core.log();
  EXPECT_FALSE(interface_exists());
  EXPECT_EQ(policy_rules(), before);
  EXPECT_EQ(netlab::run({"ip", "route", "show", "table", "all"}).out, routes_before);
  EXPECT_EQ(fetch(page(lab.text(Pointer("/origin/address")))), lab.client_address());
}

// Policy rules belong to the network namespace, not to the working folder: a second core started
// from another folder (its own cache file, so that lock does not stop it) must neither take the
// running core's rules for leftovers nor start a tunnel of its own.
TEST(TunnelLifecycle, ASecondCoreFromAnotherFolderIsRefusedAtOnceAndTheFirstKeepsCarrying) {
  const Lab& lab = Lab::current();
  Builder builder;
  const Json config = builder.build(shadowsocks_line(kMethod));
  RunningCore first(config, builder.home.path() / "first");
  ASSERT_TRUE(first.wait_until_carrying()) << first.log();
  const std::string rules_of_first = policy_rules();

  RunningCore second(config, builder.home.path() / "second");
  const std::optional<int> status = second.process().wait_for(10s);
  ASSERT_TRUE(status) << "the second core kept running; its log:\n" << second.log();
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(second.log(), HasSubstr("another core runs a tunnel in this network namespace"));
  EXPECT_THAT(second.log(), Not(HasSubstr("removed")));

  EXPECT_EQ(policy_rules(), rules_of_first) << "the second core changed the first's rules";
  ASSERT_TRUE(first.process().running()) << first.log();
  EXPECT_TRUE(interface_exists());
  for (const std::string& host : {lab.text(Pointer("/origin/address")), lab.text(Pointer("/origin/address6"))}) {
    const std::optional<std::string> seen = fetch(page(host));
    EXPECT_TRUE(seen && lab.is_server_side(*seen)) << host << ": the origin saw " << seen.value_or("(no answer)");
  }
  const std::optional<std::string> udp = udp_whoami(lab.text(Pointer("/origin/address")));
  EXPECT_TRUE(udp && lab.is_server_side(*udp)) << "UDP: " << udp.value_or("(no answer)");
}

// Another program deletes the interface under the running core, or sets it down (the kernel then
// drops its routes). Its rules would lead every packet into an empty table and on out directly,
// strict_route or not, while the window still said connected: the core ends with a failure the
// engine sees, naming the cause, and takes its rules.
TEST(TunnelLifecycle, ACoreWhoseInterfaceIsDeletedOrSetDownEndsWithTheReasonAndLeavesNoRules) {
  struct Case {
    const char* what;
    std::vector<std::string> command;
    std::string cause;
  };
  const std::string name(kInterface);
  const Case cases[] = {
      {"deleted", {"ip", "link", "del", "dev", name}, ""},  // the reader's failure or the link's leaving
      {"set down", {"ip", "link", "set", "dev", name, "down"}, "set down"},
  };
  Builder builder;
  const Json config = builder.build(shadowsocks_line(kMethod));
  const std::string before = policy_rules();
  for (const Case& c : cases) {
    RunningCore core(config, builder.home.path() / c.what);
    ASSERT_TRUE(core.wait_until_carrying()) << c.what << ": " << core.log();
    ASSERT_NE(policy_rules(), before) << c.what;
    const netlab::Output taken = netlab::run(c.command);
    ASSERT_EQ(taken.status, 0) << c.what << ": " << taken.err;

    const std::optional<int> status = core.process().wait_for(10s);
    ASSERT_TRUE(status) << c.what << ": the core kept running; its log:\n" << core.log();
    EXPECT_EQ(*status, 1) << c.what;
    EXPECT_THAT(core.log(), HasSubstr("tun: lost interface " + name + ": " + c.cause)) << c.what;
    EXPECT_EQ(policy_rules(), before) << c.what;
    EXPECT_FALSE(interface_exists()) << c.what;
  }
}

// A start that fails says why in the log the engine searches: the cache file of the working
// folder that cannot be made, and a kernel that refuses the device (a core without
// CAP_NET_ADMIN). The core ends with a failure status and leaves no interface behind.
TEST(CoreStart, AFailedStartEndsTheCoreWithItsReasonInTheLog) {
  struct Case {
    const char* name;
    std::vector<std::string> prefix;  // what the core is started under
    bool block_cache_file;
    std::string logged;
  };
  const Case cases[] = {
      {"the cache file cannot be created", {}, true, "initialize cache-file: "},
      {"no CAP_NET_ADMIN",
       {"setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin"},
       false,
       "access is denied"},
  };
  Builder builder;
  const Json config = builder.build(shadowsocks_line(kMethod));
  for (const Case& c : cases) {
    const fs::path folder = builder.home.path() / c.name;
    fs::create_directories(folder);
    test_support::write_file(folder / "config.json", config.dump(2));
    // A folder where the core's cache file goes: no file can be made at that name.
    if (c.block_cache_file) fs::create_directories(folder / "cache.db" / "in-the-way");
    std::vector<std::string> argv = c.prefix;
    for (const char* arg : {kCore.c_str(), "run", "-c", "config.json"}) argv.emplace_back(arg);
    netlab::Process core(argv, folder / "core.log", {"SSL_CERT_FILE=" + Lab::current().ca_file()}, folder.string());
    const std::optional<int> status = core.wait_for(10s);
    ASSERT_TRUE(status) << c.name << ": the core kept running";
    EXPECT_NE(*status, 0) << c.name;
    EXPECT_THAT(core.log(), HasSubstr(c.logged)) << c.name;
    EXPECT_FALSE(interface_exists()) << c.name;
  }
}

}  // namespace
}  // namespace pellix::core::lab
