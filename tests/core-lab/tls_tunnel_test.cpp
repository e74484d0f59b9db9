// Each TLS-family line kind and each Shadowsocks plugin through the core's TUN. Debian's own
// server for the kind runs in the lab's server namespace on the server address; the core runs
// in the client namespace on the configuration the desktop program writes for the line, its
// outbound shaped as the page's parser writes it from a share link or a Clash entry. Judged from
// the client side: what the origin and the UDP whoami saw, and what a wrong credential leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "core_lab.h"
#include "peers/peer_fixture.h"

namespace pellix::core::lab {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kWrongUuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
constexpr std::string_view kWrongPassword = "wrong horse battery";
constexpr std::string_view kMethod = "aes-256-gcm";
// The lab's DNS name of its server address.
constexpr std::string_view kServerName = "ss.lab.test";

// Debian's servers in the server namespace. The ports are fixed: the namespace belongs to this
// program alone.
struct Servers {
  fs::path dir;
  fs::path ca_bundle;  // the lab's CA (for its DoH server) and the suite's (for the line's server)
  peers::V2rayPorts v2ray{21001, 21002, 21003, 21004, 21005, 21006, 21007};
  std::uint16_t trojan = 21443;
  std::uint16_t trojan_fallback = 21444;  // where trojan hands a wrong password: nothing listens
  std::uint16_t ss_obfs = 21081, ss_v2ray_plugin = 21082;
  std::vector<std::unique_ptr<peers::Process>> processes;

  std::string log(const std::string& name) const { return test_support::read_file(dir / name); }
};

std::unique_ptr<Servers> g_servers;

// Starts every server once per program; they end with the program (SIGTERM at exit, and as their
// parent-death signal, so that ss-server stops its plugin too).
const Servers& servers() {
  if (g_servers) return *g_servers;
  const Lab& lab = Lab::current();
  auto s = std::make_unique<Servers>();
  s->dir = lab.dir() / "tls-family-servers";
  fs::create_directories(s->dir);
  const std::string address = lab.server_address();
  const peers::ServerCertificate cert = peers::make_test_certificates(s->dir, address);
  s->ca_bundle = s->dir / "ca-bundle.pem";
  test_support::write_file(s->ca_bundle,
                           test_support::read_file(lab.ca_file()) + test_support::read_file(s->dir / "ca.pem"));

  const auto start = [&](std::vector<std::string> argv, const std::string& log) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", lab.text(Pointer("/server_ns"))});
    s->processes.push_back(std::make_unique<peers::Process>(argv, s->dir / log));
  };
  test_support::write_file(s->dir / "v2ray.json",
                           peers::v2ray_server_config(address, s->v2ray, cert, "warning").dump(2));
  start({"v2ray", "-config", (s->dir / "v2ray.json").string()}, "v2ray.log");
  test_support::write_file(s->dir / "trojan.json",
                           peers::trojan_server_config(address, s->trojan, s->trojan_fallback, cert).dump(2));
  start({"trojan", "-c", (s->dir / "trojan.json").string()}, "trojan.log");
  start(peers::ss_server_command(address, s->ss_obfs, std::string(kMethod), peers::SsPlugin::obfs_http), "ss-obfs.log");
  start(peers::ss_server_command(address, s->ss_v2ray_plugin, std::string(kMethod), peers::SsPlugin::v2ray_plugin_ws),
        "ss-v2ray-plugin.log");

  const peers::V2rayPorts& v = s->v2ray;
  for (const std::uint16_t port : {v.vmess_tcp, v.vmess_ws, v.vmess_wss, v.vmess_h2, v.vless_tls, v.vless_ws, v.trojan,
                                   s->trojan, s->ss_obfs, s->ss_v2ray_plugin}) {
    if (!peers::wait_for_port(address, port)) {
      throw std::runtime_error("no server listens on port " + std::to_string(port) + "; logs in " + s->dir.string());
    }
  }
  for (const auto& process : s->processes) {
    if (!process->running()) throw std::runtime_error("a server ended at its start; logs in " + s->dir.string());
  }
  g_servers = std::move(s);
  return *g_servers;
}

class ServersEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { g_servers.reset(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServersEnvironment);

Json with_tls(Json outbound, std::string_view server_name) {
  outbound["tls"] = {{"enabled", true}, {"server_name", server_name}};
  return outbound;
}

// The reasons the core's log gives for a refused line.
constexpr const char* kWrongUserId = "wrong user id?";
// ss-server ends a refused client as it ends one whose destination it cannot reach.
constexpr const char* kShadowsocksUnanswered = "shadowsocks: the server closed the connection without answering";
constexpr const char* kRefusedTrojanPassword = "without sending anything (wrong password?)";

// One line kind: its outbound as the parser writes it (the link or entry it comes from beside
// it) with `secret` as its password or user id, and the server log that tells its side. Every
// kind carries UDP: a Shadowsocks plugin carries the TCP side only, and the datagrams go to
// ss-server itself beside it.
struct Kind {
  std::string name;
  Json (*outbound)(const Servers& servers, const std::string& server, const std::string& secret);
  bool by_uuid;  // the secret is a user id, not a password
  // What the core's log says when the server refuses the secret. Null where the core's log names
  // the failed connection only: v2ray holds a refused VMess client over WebSocket open, silent,
  // until the client gives up.
  const char* refusal;
  std::string server_log;
  // The line names its server (the lab's DNS answers for it) instead of giving its address.
  bool server_by_name = false;
};

const Kind kKinds[] = {
    // trojan://correct%20horse%20battery@11.64.0.1:21443?sni=peer.test#Trojan
    {"Trojan",
     [](const Servers& s, const std::string& server, const std::string& secret) {
       return with_tls(
           {{"type", "trojan"}, {"tag", "proxy"}, {"server", server}, {"server_port", s.trojan}, {"password", secret}},
           peers::kServerName);
     },
     false, kRefusedTrojanPassword, "trojan.log"},
    // vmess://base64({"add":"11.64.0.1","port":"21001","id":…,"aid":"0","net":"tcp","scy":"auto"})
    {"VmessTcp",
     [](const Servers& s, const std::string& server, const std::string& secret) {
       return Json{{"type", "vmess"}, {"tag", "proxy"},     {"server", server}, {"server_port", s.v2ray.vmess_tcp},
                   {"uuid", secret},  {"security", "auto"}, {"alter_id", 0}};
     },
     true, kWrongUserId, "v2ray.log"},
    // vmess://base64({…,"port":"21002","net":"ws","path":"/ws","host":"peer.test","scy":"chacha20-poly1305"})
    {"VmessWs",
     [](const Servers& s, const std::string& server, const std::string& secret) {
       return Json{
           {"type", "vmess"},  {"tag", "proxy"},
           {"server", server}, {"server_port", s.v2ray.vmess_ws},
           {"uuid", secret},   {"security", "chacha20-poly1305"},
           {"alter_id", 0},    {"transport", {{"type", "ws"}, {"path", "/ws"}, {"headers", {{"Host", "peer.test"}}}}}};
     },
     true, nullptr, "v2ray.log"},
    // vmess://base64({…,"port":"21003","net":"ws","path":"/wss","host":"peer.test","tls":"tls","scy":"aes-128-gcm"})
    {"VmessWsTls",
     [](const Servers& s, const std::string& server, const std::string& secret) {
       return with_tls({{"type", "vmess"},
                        {"tag", "proxy"},
                        {"server", server},
                        {"server_port", s.v2ray.vmess_wss},
                        {"uuid", secret},
                        {"security", "aes-128-gcm"},
                        {"alter_id", 0},
                        {"transport", {{"type", "ws"}, {"path", "/wss"}, {"headers", {{"Host", "peer.test"}}}}}},
                       "peer.test");
     },
     true, nullptr, "v2ray.log"},
    // vmess://base64({…,"port":"21004","net":"h2","path":"/h2","host":"h2.test","tls":"tls","scy":"none"})
    {"VmessH2",
     [](const Servers& s, const std::string& server, const std::string& secret) {
       return with_tls({{"type", "vmess"},
                        {"tag", "proxy"},
                        {"server", server},
                        {"server_port", s.v2ray.vmess_h2},
                        {"uuid", secret},
                        {"security", "none"},
                        {"alter_id", 0},
                        {"transport", {{"type", "http"}, {"path", "/h2"}, {"host", Json::array({"h2.test"})}}}},
                       "h2.test");
     },
     true, kWrongUserId, "v2ray.log"},
    // vless://<uuid>@11.64.0.1:21005?encryption=none&security=tls&sni=peer.test&fp=chrome&type=tcp
    {"VlessTcpTls",
     [](const Servers& s, const std::string& server, const std::string& secret) {
       Json outbound = with_tls({{"type", "vless"},
                                 {"tag", "proxy"},
                                 {"server", server},
                                 {"server_port", s.v2ray.vless_tls},
                                 {"uuid", secret}},
                                peers::kServerName);
       outbound["tls"]["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
       return outbound;
     },
     true, kWrongUserId, "v2ray.log"},
    // vless://<uuid>@11.64.0.1:21006?encryption=none&type=ws&path=%2Fvless&host=peer.test
    {"VlessWs",
     [](const Servers& s, const std::string& server, const std::string& secret) {
       return Json{{"type", "vless"},
                   {"tag", "proxy"},
                   {"server", server},
                   {"server_port", s.v2ray.vless_ws},
                   {"uuid", secret},
                   {"transport", {{"type", "ws"}, {"path", "/vless"}, {"headers", {{"Host", "peer.test"}}}}}};
     },
     true, kWrongUserId, "v2ray.log"},
    // Clash: {type: trojan, server: 11.64.0.1, port: 21007, password: …, sni: peer.test, alpn: [http/1.1]}
    {"TrojanOnV2ray",
     [](const Servers& s, const std::string& server, const std::string& secret) {
       Json outbound = with_tls({{"type", "trojan"},
                                 {"tag", "proxy"},
                                 {"server", server},
                                 {"server_port", s.v2ray.trojan},
                                 {"password", secret}},
                                peers::kServerName);
       outbound["tls"]["alpn"] = Json::array({"http/1.1"});
       return outbound;
     },
     false, kRefusedTrojanPassword, "v2ray.log"},
    // Clash: {type: ss, server: 11.64.0.1, port: 21081, cipher: aes-256-gcm, password: …,
    //         plugin: obfs, plugin-opts: {mode: http, host: www.example.com}}
    {"ShadowsocksObfs",
     [](const Servers& s, const std::string& server, const std::string& secret) {
       return Json{{"type", "shadowsocks"},  {"tag", "proxy"},
                   {"server", server},       {"server_port", s.ss_obfs},
                   {"method", kMethod},      {"password", secret},
                   {"plugin", "obfs-local"}, {"plugin_opts", "obfs=http;obfs-host=www.example.com"}};
     },
     false, kShadowsocksUnanswered, "ss-obfs.log"},
    // ss://base64(aes-256-gcm:…)@11.64.0.1:21082?plugin=v2ray-plugin%3Bpath%3D%2Fss%3Bhost%3Dpeer.test
    {"ShadowsocksV2rayPlugin",
     [](const Servers& s, const std::string& server, const std::string& secret) {
       return Json{{"type", "shadowsocks"},    {"tag", "proxy"},
                   {"server", server},         {"server_port", s.ss_v2ray_plugin},
                   {"method", kMethod},        {"password", secret},
                   {"plugin", "v2ray-plugin"}, {"plugin_opts", "path=/ss;host=peer.test"}};
     },
     false, kShadowsocksUnanswered, "ss-v2ray-plugin.log"},
    // The same two with the server by name: the plugin must not ask the system's resolver,
    // whose query the TUN would carry to the proxy's DNS server through this very plugin.
    {"ShadowsocksObfsByName",
     [](const Servers& s, const std::string& server, const std::string& secret) {
       return Json{{"type", "shadowsocks"},  {"tag", "proxy"},
                   {"server", server},       {"server_port", s.ss_obfs},
                   {"method", kMethod},      {"password", secret},
                   {"plugin", "obfs-local"}, {"plugin_opts", "obfs=http;obfs-host=www.example.com"}};
     },
     false, kShadowsocksUnanswered, "ss-obfs.log", true},
    {"ShadowsocksV2rayPluginByName",
     [](const Servers& s, const std::string& server, const std::string& secret) {
       return Json{{"type", "shadowsocks"},    {"tag", "proxy"},
                   {"server", server},         {"server_port", s.ss_v2ray_plugin},
                   {"method", kMethod},        {"password", secret},
                   {"plugin", "v2ray-plugin"}, {"plugin_opts", "path=/ss;host=peer.test"}};
     },
     false, kShadowsocksUnanswered, "ss-v2ray-plugin.log", true},
};

class TlsTunnel : public ::testing::TestWithParam<Kind> {
 protected:
  Json line(const Servers& s, std::string_view secret) const {
    const Kind& kind = GetParam();
    const std::string server = kind.server_by_name ? std::string(kServerName) : lab_.server_address();
    return line_with("lab-" + kind.name, kind.outbound(s, server, std::string(secret)));
  }
  std::string right() const { return std::string(GetParam().by_uuid ? peers::kUuid : peers::kPassword); }
  std::string wrong() const { return std::string(GetParam().by_uuid ? kWrongUuid : kWrongPassword); }

  // The logs that tell what went wrong: the core's and its server's.
  std::string logs(const RunningCore& core, const Servers& s) const {
    return "\nthe core's log:\n" + core.log() + "\nthe server's log (" + GetParam().server_log + "):\n" +
           s.log(GetParam().server_log);
  }

  const Lab& lab_ = Lab::current();
  Builder builder_;
};

TEST_P(TlsTunnel, CarriesWebAndUdpThroughItsServerAndOutlivesAWrongCredential) {
  const Kind& kind = GetParam();
  const Servers* started = nullptr;
  try {
    started = &servers();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  const Servers& s = *started;
  const std::string origin = lab_.text(Pointer("/origin/address"));
  const std::string private_page = page(lab_.text(Pointer("/private/address")));

  {
    RunningCore core(builder_.build(line(s, right())), builder_.home.path() / "right", s.ca_bundle.string());
    ASSERT_TRUE(core.wait_until_carrying()) << "the tunnel never carried a page" << logs(core, s);
    // By IPv6 address, and by name: the foreign DoH server resolves the name, through the line.
    for (const std::string& host : {lab_.text(Pointer("/origin/address6")), lab_.text(Pointer("/origin/name"))}) {
      const std::optional<std::string> seen = fetch(page(host));
      EXPECT_TRUE(seen && lab_.is_server_side(*seen)) << host << ": the origin saw " << seen.value_or("(no answer)");
    }
    const std::optional<std::string> seen = udp_whoami(origin);
    EXPECT_TRUE(seen && lab_.is_server_side(*seen))
        << "UDP: the whoami saw " << seen.value_or("(no answer)") << logs(core, s);
    EXPECT_THAT(core.log(), Not(HasSubstr(right()))) << "the log shows the line's secret";
    EXPECT_TRUE(core.stop()) << "the core outlived its termination";
  }
  ASSERT_FALSE(interface_exists()) << "the interface outlived the core";

  // A wrong credential: the server refuses the line; the core stays up, says why, and still carries
  // what goes direct.
  RunningCore core(builder_.build(line(s, wrong())), builder_.home.path() / "wrong", s.ca_bundle.string());
  ASSERT_TRUE(netlab::eventually([&] { return interface_exists() && fetch(private_page, 2s) == lab_.client_address(); },
                                 15s, 100ms))
      << "the core with a wrong credential never carried a direct page" << logs(core, s);
  const std::optional<std::string> refused = fetch(page(origin), 4s);
  EXPECT_FALSE(refused) << "a page went through a wrong credential: the origin saw " << *refused;
  EXPECT_THAT(core.log(), HasSubstr("-> " + origin + ":80: outbound proxy")) << "the log does not name the connection";
  if (kind.refusal != nullptr) {
    // v2ray and ss-server hold a refused client for some seconds before they close.
    EXPECT_TRUE(netlab::eventually([&] { return core.log().find(kind.refusal) != std::string::npos; }, 8s))
        << "the log does not say why the line failed" << logs(core, s);
  }
  EXPECT_TRUE(core.process().running()) << "the core ended on a refused line" << logs(core, s);
  EXPECT_EQ(fetch(private_page), lab_.client_address()) << "the core stopped carrying after the refusal";
  EXPECT_THAT(core.log(), Not(HasSubstr(wrong()))) << "the log shows the line's secret";
  EXPECT_TRUE(core.stop()) << "the core outlived its termination";
}

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

INSTANTIATE_TEST_SUITE_P(Kinds, TlsTunnel, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace pellix::core::lab
