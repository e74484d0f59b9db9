#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <variant>

namespace pellix::core::config {
namespace {

using Json = nlohmann::json;

Json golden(const char* name) {
  std::ifstream in(std::string(PELLIX_SOURCE_ROOT) + "/apps/desktop/native/engine/config/testdata/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// The outbounds the page's parser writes for the four carried types: share links, Clash
// entries and sing-box documents, each tagged "proxy".
std::vector<Json> page_outbounds() {
  std::vector<Json> out;
  for (const char* method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    out.push_back({{"type", "shadowsocks"},
                   {"tag", "proxy"},
                   {"server", "ss.example.net"},
                   {"server_port", 8388},
                   {"method", method},
                   {"password", "p@ss:w0rd"}});
  }
  out.push_back({{"type", "shadowsocks"},
                 {"tag", "proxy"},
                 {"server", "2001:db8::7"},
                 {"server_port", 443},
                 {"method", "aes-256-gcm"},
                 {"password", "x"},
                 {"network", "tcp"}});
  out.push_back({{"type", "socks"}, {"tag", "proxy"}, {"server", "203.0.113.5"}, {"server_port", 1080}});
  out.push_back({{"type", "socks"},
                 {"tag", "proxy"},
                 {"server", "socks.example.net"},
                 {"server_port", 1080},
                 {"username", "u"},
                 {"password", "p"}});
  out.push_back({{"type", "http"},
                 {"tag", "proxy"},
                 {"server", "proxy.example.net"},
                 {"server_port", 3128},
                 {"username", "u"},
                 {"password", "p"}});
  out.push_back({{"type", "http"}, {"tag", "proxy"}, {"server", "proxy.example.net"}, {"server_port", 8080}});
  out.push_back({{"type", "direct"}, {"tag", "proxy"}});
  // The TLS family and plugin lines.
  out.push_back({{"type", "shadowsocks"},
                 {"tag", "proxy"},
                 {"server", "ss.example.net"},
                 {"server_port", 8388},
                 {"method", "aes-128-gcm"},
                 {"password", "x"},
                 {"plugin", "obfs-local"},
                 {"plugin_opts", "obfs=http;obfs-host=a.example"}});
  out.push_back({{"type", "shadowsocks"},
                 {"tag", "proxy"},
                 {"server", "ss.example.net"},
                 {"server_port", 443},
                 {"method", "chacha20-ietf-poly1305"},
                 {"password", "x"},
                 {"plugin", "v2ray-plugin"},
                 {"plugin_opts", "mode=websocket;tls;host=cdn.example;path=/ray"}});
  out.push_back({{"type", "trojan"},
                 {"tag", "proxy"},
                 {"server", "tj.example.net"},
                 {"server_port", 443},
                 {"password", "secret"},
                 {"tls",
                  {{"enabled", true},
                   {"server_name", "tj.example.net"},
                   {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}}}});
  out.push_back(
      {{"type", "vless"},
       {"tag", "proxy"},
       {"server", "vl.example.net"},
       {"server_port", 443},
       {"uuid", "2b4e8f0a-3c1d-4e5f-9a7b-6c8d9e0f1a2b"},
       {"tls",
        {{"enabled", true}, {"server_name", "vl.example.net"}, {"alpn", {"h2", "http/1.1"}}, {"insecure", true}}},
       {"transport", {{"type", "ws"}, {"path", "/ws?ed=2048"}, {"headers", {{"Host", "cdn.example"}}}}}});
  out.push_back({{"type", "vmess"},
                 {"tag", "proxy"},
                 {"server", "vm.example.net"},
                 {"server_port", 443},
                 {"uuid", "2b4e8f0a3c1d4e5f9a7b6c8d9e0f1a2b"},
                 {"security", "auto"},
                 {"alter_id", 0},
                 {"tls", {{"enabled", true}, {"server_name", "vm.example.net"}}},
                 {"transport", {{"type", "http"}, {"path", "/h2"}, {"host", {"a.example", "b.example"}}}}});
  for (const char* security : {"aes-128-gcm", "chacha20-poly1305", "none"}) {
    out.push_back({{"type", "vmess"},
                   {"tag", "proxy"},
                   {"server", "203.0.113.9"},
                   {"server_port", 10086},
                   {"uuid", "2b4e8f0a-3c1d-4e5f-9a7b-6c8d9e0f1a2b"},
                   {"security", security},
                   {"alter_id", 0}});
  }
  return out;
}

// The line test's probe: the same configuration with the mixed inbound in place of the TUN, and
// the one login the engine makes for it.
Json probe(Json config) {
  config["inbounds"] = Json::array({{{"listen", "127.0.0.1"},
                                     {"listen_port", 40123},
                                     {"tag", "probe-in"},
                                     {"type", "mixed"},
                                     {"users", {{{"username", "u1f3a"}, {"password", "9c0ffee"}}}}}});
  return config;
}

TEST(ParseConfig, AcceptsEveryConfigurationTheBuilderWritesForTheCarriedOutbounds) {
  for (const char* name : {"connection-plain.json", "connection-smart.json"}) {
    const Json base = golden(name);
    for (const Json& outbound : page_outbounds()) {
      Json config = base;
      config["outbounds"][0] = outbound;
      for (const Json& variant : {config, probe(config)}) {
        SCOPED_TRACE(std::string(name) + " " + variant.dump());
        auto parsed = parse_config(variant.dump(2));
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed->outbounds.size(), 2u);
        EXPECT_EQ(parsed->outbounds[0].type(), outbound["type"].get<std::string>());
        EXPECT_EQ(parsed->route.final, "proxy");
        EXPECT_TRUE(parsed->cache_file.enabled);
      }
    }
  }
}

TEST(ParseConfig, ReadsTheModel) {
  Json config = golden("connection-smart.json");
  config["outbounds"][0] = page_outbounds()[0];
  auto parsed = parse_config(config.dump());
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->tun.size(), 1u);
  const TunInbound& tun = parsed->tun[0];
  EXPECT_EQ(tun.interface_name, "KeloVPN");
  EXPECT_EQ(tun.mtu, 1400u);
  ASSERT_EQ(tun.address.size(), 2u);
  EXPECT_EQ(tun.address[1].network, asio::ip::make_address("fdfe:dcba:9876::1"));
  EXPECT_EQ(tun.address[1].prefix, 126u);
  EXPECT_TRUE(tun.auto_route && tun.strict_route);
  EXPECT_EQ(tun.dns_mode, "hijack");
  ASSERT_EQ(parsed->dns.servers.size(), 3u);
  EXPECT_EQ(parsed->dns.servers[1].tls.server_name, "doh.domestic.test");
  EXPECT_EQ(parsed->dns.servers[1].domain_resolver, "local-dns");
  EXPECT_EQ(parsed->dns.servers[2].detour, "proxy");
  EXPECT_EQ(parsed->dns.servers[2].path, "/dns-query");
  EXPECT_EQ(parsed->dns.final, "proxy-dns");
  EXPECT_EQ(parsed->route.rules.back().ip_is_private, true);
  EXPECT_EQ(parsed->route.default_domain_resolver, "local-dns");
  EXPECT_TRUE(parsed->route.auto_detect_interface);
  ASSERT_EQ(parsed->route.rule_set.size(), 1u);
  EXPECT_EQ(parsed->route.rule_set[0].tag, "geosite-cn");

  auto probed = parse_config(probe(config).dump());
  ASSERT_TRUE(probed.has_value()) << probed.error();
  EXPECT_TRUE(probed->tun.empty());
  ASSERT_EQ(probed->mixed.size(), 1u);
  EXPECT_EQ(probed->mixed[0].listen_port, 40123);
  EXPECT_EQ(probed->mixed[0].tag, "probe-in");
  ASSERT_EQ(probed->mixed[0].users.size(), 1u);
  EXPECT_EQ(probed->mixed[0].users[0].username, "u1f3a");
  EXPECT_EQ(probed->mixed[0].users[0].password, "9c0ffee");
}

// One outbound in the golden configuration, parsed: the options its constructor gets.
Outbound parse_outbound(const Json& outbound) {
  Json config = golden("connection-smart.json");
  config["outbounds"][0] = outbound;
  auto parsed = parse_config(config.dump());
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  if (!parsed) return {};
  return parsed->outbounds[0];
}

template <typename T>
const T& options_of(const Outbound& o) {
  static const T kNone{};
  const T* options = std::get_if<T>(&o.options);
  EXPECT_NE(options, nullptr) << "options of another type than " << o.type();
  return options != nullptr ? *options : kNone;
}

Json line(Json fields) {
  Json out = {{"tag", "proxy"}, {"server", "203.0.113.9"}, {"server_port", 443}};
  out.update(fields);
  return out;
}

TEST(ParseConfig, GivesEachOutboundItsOptionsTyped) {
  const Uuid user = {0x2b, 0x4e, 0x8f, 0x0a, 0x3c, 0x1d, 0x4e, 0x5f, 0x9a, 0x7b, 0x6c, 0x8d, 0x9e, 0x0f, 0x1a, 0x2b};
  struct Case {
    const char* what;
    Json outbound;
    std::function<void(const Outbound&)> check;
  };
  const std::vector<Case> cases = {
      {"direct",
       {{"type", "direct"}, {"tag", "proxy"}},
       [](const Outbound& o) {
         EXPECT_EQ(o.type(), "direct");
         EXPECT_TRUE(std::holds_alternative<DirectOptions>(o.options));
       }},
      {"shadowsocks on an IPv6 literal, TCP only",
       line({{"type", "shadowsocks"},
             {"server", "2001:db8::7"},
             {"method", "aes-256-gcm"},
             {"password", "p@ss:w0rd"},
             {"network", "tcp"}}),
       [](const Outbound& o) {
         const auto& ss = options_of<ShadowsocksOptions>(o);
         EXPECT_EQ(ss.carrier.server, Destination::from_address(asio::ip::make_address("2001:db8::7"), 443));
         EXPECT_EQ(ss.cipher, Cipher::aes_256_gcm);
         EXPECT_EQ(ss.password, "p@ss:w0rd");
         EXPECT_TRUE(ss.network.tcp);
         EXPECT_FALSE(ss.network.udp);
         EXPECT_FALSE(ss.carrier.plugin);
         EXPECT_FALSE(ss.carrier.tls.enabled);
         EXPECT_TRUE(std::holds_alternative<std::monostate>(ss.carrier.transport));
       }},
      {"shadowsocks by name through a plugin",
       line({{"type", "shadowsocks"},
             {"server", "ss.example.net"},
             {"method", "chacha20-ietf-poly1305"},
             {"password", "x"},
             {"plugin", "obfs-local"},
             {"plugin_opts", "obfs=http;obfs-host=a.example"}}),
       [](const Outbound& o) {
         const auto& ss = options_of<ShadowsocksOptions>(o);
         EXPECT_EQ(ss.carrier.server, Destination::from_name("ss.example.net", 443));
         EXPECT_EQ(ss.cipher, Cipher::chacha20_ietf_poly1305);
         ASSERT_TRUE(ss.carrier.plugin);
         EXPECT_EQ(ss.carrier.plugin->plugin, "obfs-local");
         EXPECT_EQ(ss.carrier.plugin->options, "obfs=http;obfs-host=a.example");
         EXPECT_TRUE(ss.network.tcp && ss.network.udp);
       }},
      {"socks with a login, UDP only",
       line({{"type", "socks"}, {"username", "u"}, {"password", "p"}, {"network", "udp"}}),
       [](const Outbound& o) {
         const auto& socks = options_of<SocksOptions>(o);
         EXPECT_EQ(socks.carrier.server, Destination::from_address(asio::ip::make_address("203.0.113.9"), 443));
         EXPECT_EQ(socks.username, "u");
         EXPECT_EQ(socks.password, "p");
         EXPECT_FALSE(socks.network.tcp);
         EXPECT_TRUE(socks.network.udp);
       }},
      {"http without a login", line({{"type", "http"}, {"server", "proxy.example.net"}}),
       [](const Outbound& o) {
         const auto& http = options_of<HttpOptions>(o);
         EXPECT_EQ(http.carrier.server, Destination::from_name("proxy.example.net", 443));
         EXPECT_TRUE(http.username.empty() && http.password.empty());
       }},
      {"trojan with a uTLS fingerprint",
       line({{"type", "trojan"},
             {"password", "secret"},
             {"tls",
              {{"enabled", true},
               {"server_name", "tj.example.net"},
               {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}}}}),
       [](const Outbound& o) {
         const auto& trojan = options_of<TrojanOptions>(o);
         EXPECT_EQ(trojan.password, "secret");
         EXPECT_TRUE(trojan.carrier.tls.enabled);
         EXPECT_EQ(trojan.carrier.tls.server_name, "tj.example.net");
         EXPECT_FALSE(trojan.carrier.tls.insecure);
         EXPECT_EQ(trojan.carrier.utls_fingerprint, "chrome");
         EXPECT_TRUE(std::holds_alternative<std::monostate>(trojan.carrier.transport));
       }},
      {"a uTLS fingerprint switched off is none",
       line({{"type", "trojan"},
             {"password", "secret"},
             {"tls", {{"enabled", true}, {"utls", {{"enabled", false}, {"fingerprint", "chrome"}}}}}}),
       [](const Outbound& o) { EXPECT_EQ(options_of<TrojanOptions>(o).carrier.utls_fingerprint, ""); }},
      {"vless over WebSocket with early data",
       line({{"type", "vless"},
             {"uuid", "2b4e8f0a-3c1d-4e5f-9a7b-6c8d9e0f1a2b"},
             {"network", "tcp"},
             {"tls", {{"enabled", true}, {"alpn", {"h2", "http/1.1"}}, {"insecure", true}}},
             {"transport",
              {{"type", "ws"}, {"path", "/ws?ed=2048"}, {"headers", {{"X-Pad", "1"}, {"Host", "cdn.example"}}}}}}),
       [user](const Outbound& o) {
         const auto& vless = options_of<VlessOptions>(o);
         EXPECT_EQ(vless.uuid, user);
         EXPECT_TRUE(vless.network.tcp);
         EXPECT_FALSE(vless.network.udp);
         EXPECT_TRUE(vless.carrier.tls.insecure);
         EXPECT_EQ(vless.carrier.tls.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
         const auto* ws = std::get_if<WsTransport>(&vless.carrier.transport);
         ASSERT_NE(ws, nullptr);
         EXPECT_EQ(ws->path, "/ws?ed=2048");
         using Header = std::pair<std::string, std::string>;
         EXPECT_EQ(ws->headers, (std::vector<Header>{{"Host", "cdn.example"}, {"X-Pad", "1"}}));
       }},
      {"vmess over HTTP/2, the user id without dashes",
       line({{"type", "vmess"},
             {"uuid", "2B4E8F0A3C1D4E5F9A7B6C8D9E0F1A2B"},
             {"security", "chacha20-poly1305"},
             {"tls", {{"enabled", true}}},
             {"transport", {{"type", "http"}, {"path", "/h2"}, {"host", {"a.example", "b.example"}}}}}),
       [user](const Outbound& o) {
         const auto& vmess = options_of<VmessOptions>(o);
         EXPECT_EQ(vmess.uuid, user);
         EXPECT_EQ(vmess.security, VmessSecurity::chacha20_poly1305);
         const auto* http = std::get_if<HttpTransport>(&vmess.carrier.transport);
         ASSERT_NE(http, nullptr);
         EXPECT_EQ(http->path, "/h2");
         EXPECT_EQ(http->host, (std::vector<std::string>{"a.example", "b.example"}));
       }},
      {"vmess security auto is AES-128-GCM",
       line({{"type", "vmess"}, {"uuid", "2b4e8f0a-3c1d-4e5f-9a7b-6c8d9e0f1a2b"}}),
       [](const Outbound& o) { EXPECT_EQ(options_of<VmessOptions>(o).security, VmessSecurity::aes_128_gcm); }},
      {"vmess security none",
       line({{"type", "vmess"}, {"uuid", "2b4e8f0a-3c1d-4e5f-9a7b-6c8d9e0f1a2b"}, {"security", "none"}}),
       [](const Outbound& o) { EXPECT_EQ(options_of<VmessOptions>(o).security, VmessSecurity::none); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outbound o = parse_outbound(c.outbound);
    EXPECT_EQ(o.tag, "proxy");
    EXPECT_EQ(o.type(), c.outbound["type"].get<std::string>());
    c.check(o);
  }
}

struct Refusal {
  const char* what;
  std::function<void(Json&)> change;
  const char* error;
};

TEST(ParseConfig, RefusesNamingTheKeyPath) {
  const auto ss = [](Json& c) { c["outbounds"][0] = page_outbounds()[0]; };
  const std::vector<Refusal> cases = {
      {"the builder's own vless line, with a flow", [](Json&) {},
       "outbounds[0].flow: flow \"xtls-rprx-vision\" is not supported"},
      {"vmess knows no flow", [](Json& c) { c["outbounds"][0]["type"] = "vmess"; }, "outbounds[0].flow: unknown key"},
      {"trojan without a server",
       [](Json& c) {
         c["outbounds"][0] = {{"type", "trojan"}, {"tag", "proxy"}, {"password", "x"}};
       },
       "outbounds[0].server: missing"},
      {"vless with reality",
       [](Json& c) {
         c["outbounds"][0].erase("flow");
         c["outbounds"][0]["tls"]["reality"] = {{"enabled", true}, {"public_key", "k"}, {"short_id", "1"}};
       },
       "outbounds[0].tls.reality: reality is not supported"},
      {"vless with xudp",
       [](Json& c) {
         c["outbounds"][0].erase("flow");
         c["outbounds"][0]["packet_encoding"] = "xudp";
       },
       "outbounds[0].packet_encoding: packet encoding \"xudp\" is not supported"},
      {"vless with a user id that is no UUID",
       [](Json& c) {
         c["outbounds"][0].erase("flow");
         c["outbounds"][0]["uuid"] = "not-a-uuid";
       },
       "outbounds[0].uuid: not a UUID"},
      {"vmess with legacy headers",
       [](Json& c) {
         c["outbounds"][0].erase("flow");
         c["outbounds"][0]["type"] = "vmess";
         c["outbounds"][0]["alter_id"] = 64;
       },
       "outbounds[0].alter_id: alter_id 64: legacy VMess headers are not supported"},
      {"vmess security zero",
       [](Json& c) {
         c["outbounds"][0].erase("flow");
         c["outbounds"][0]["type"] = "vmess";
         c["outbounds"][0]["security"] = "zero";
       },
       "outbounds[0].security: unknown security \"zero\""},
      {"grpc transport",
       [](Json& c) {
         c["outbounds"][0].erase("flow");
         c["outbounds"][0]["transport"] = {{"type", "grpc"}, {"service_name", "svc"}};
       },
       "outbounds[0].transport.type: transport \"grpc\" is not supported"},
      {"httpupgrade transport",
       [](Json& c) {
         c["outbounds"][0].erase("flow");
         c["outbounds"][0]["transport"] = {{"type", "httpupgrade"}, {"path", "/"}, {"host", "a.example"}};
       },
       "outbounds[0].transport.type: transport \"httpupgrade\" is not supported"},
      {"h2 without tls",
       [](Json& c) {
         c["outbounds"][0].erase("flow");
         c["outbounds"][0].erase("tls");
         c["outbounds"][0]["transport"] = {{"type", "http"}, {"path", "/"}};
       },
       "outbounds[0].transport.type: transport \"http\" needs tls"},
      {"a ws Host that smuggles a header",
       [](Json& c) {
         c["outbounds"][0].erase("flow");
         c["outbounds"][0]["transport"] = {{"type", "ws"}, {"headers", {{"Host", "a.example\r\nX-Evil: 1"}}}};
       },
       "outbounds[0].transport.headers.Host: holds a line break"},
      {"hysteria2", [](Json& c) { c["outbounds"][0]["type"] = "hysteria2"; },
       "outbounds[0].type: outbound type \"hysteria2\" is not supported"},
      {"rc4",
       [&](Json& c) {
         ss(c);
         c["outbounds"][0]["method"] = "rc4";
       },
       "outbounds[0].method: unknown cipher \"rc4\""},
      {"2022 cipher",
       [&](Json& c) {
         ss(c);
         c["outbounds"][0]["method"] = "2022-blake3-aes-128-gcm";
       },
       "outbounds[0].method: unknown cipher \"2022-blake3-aes-128-gcm\""},
      {"ss plugin the core does not run",
       [&](Json& c) {
         ss(c);
         c["outbounds"][0]["plugin"] = "kcptun";
         c["outbounds"][0]["plugin_opts"] = "key=x";
       },
       "outbounds[0].plugin: plugin \"kcptun\" is not supported"},
      {"ss plugin given as a path",
       [&](Json& c) {
         ss(c);
         c["outbounds"][0]["plugin"] = "/tmp/obfs-local";
       },
       "outbounds[0].plugin: plugin \"/tmp/obfs-local\" is not supported"},
      {"ss plugin options alone",
       [&](Json& c) {
         ss(c);
         c["outbounds"][0]["plugin_opts"] = "tls";
       },
       "outbounds[0].plugin_opts: no plugin to take them"},
      {"Clash ss with tls",
       [&](Json& c) {
         ss(c);
         c["outbounds"][0]["tls"] = {{"enabled", true}, {"server_name", "ss.example.net"}};
       },
       "outbounds[0].tls: TLS is not supported for this outbound yet"},
      {"Clash ss over ws",
       [&](Json& c) {
         ss(c);
         c["outbounds"][0]["transport"] = {{"type", "ws"}, {"path", "/"}};
       },
       "outbounds[0].transport: transport is not supported yet"},
      {"https proxy",
       [](Json& c) {
         c["outbounds"][0] = {
             {"type", "http"}, {"tag", "proxy"}, {"server", "h"}, {"server_port", 443}, {"tls", {{"enabled", true}}}};
       },
       "outbounds[0].tls: TLS is not supported for this outbound yet"},
      {"socks4",
       [](Json& c) {
         c["outbounds"][0] = {
             {"type", "socks"}, {"tag", "proxy"}, {"server", "h"}, {"server_port", 1080}, {"version", "4a"}};
       },
       "outbounds[0].version: SOCKS version \"4a\" is not supported"},
      {"ss without password",
       [&](Json& c) {
         ss(c);
         c["outbounds"][0].erase("password");
       },
       "outbounds[0].password: missing"},
      {"ss port as text",
       [&](Json& c) {
         ss(c);
         c["outbounds"][0]["server_port"] = "8388";
       },
       "outbounds[0].server_port: expected an integer"},
      {"port out of range",
       [&](Json& c) {
         ss(c);
         c["outbounds"][0]["server_port"] = 70000;
       },
       "outbounds[0].server_port: out of range 1 to 65535"},
      {"negative port",
       [&](Json& c) {
         ss(c);
         c["outbounds"][0]["server_port"] = -1;
       },
       "outbounds[0].server_port: out of range 1 to 65535"},
      {"an unknown outbound option",
       [&](Json& c) {
         ss(c);
         c["outbounds"][0]["udp_fragment"] = true;
       },
       "outbounds[0].udp_fragment: unknown key"},
      {"an unknown root key",
       [&](Json& c) {
         ss(c);
         c["ntp"] = Json::object();
       },
       "ntp: unknown key"},
      {"an unknown rule key",
       [&](Json& c) {
         ss(c);
         c["route"]["rules"][0]["ip_version"] = 4;
       },
       "route.rules[0].ip_version: unknown key"},
      {"a float mtu",
       [&](Json& c) {
         ss(c);
         c["inbounds"][0]["mtu"] = 1400.5;
       },
       "inbounds[0].mtu: expected an integer"},
      {"log level of a wrong type",
       [&](Json& c) {
         ss(c);
         c["log"]["level"] = 3;
       },
       "log.level: expected a string"},
      {"an unknown log level",
       [&](Json& c) {
         ss(c);
         c["log"]["level"] = "verbose";
       },
       "log.level: unknown log level \"verbose\""},
      {"a boolean as text",
       [&](Json& c) {
         ss(c);
         c["inbounds"][0]["auto_route"] = "true";
       },
       "inbounds[0].auto_route: expected true or false"},
      {"a final that names nothing",
       [&](Json& c) {
         ss(c);
         c["route"]["final"] = "nope";
       },
       "route.final: outbound not found: \"nope\""},
      {"a detour that names nothing",
       [&](Json& c) {
         ss(c);
         c["dns"]["servers"][2]["detour"] = "Proxy";
       },
       "dns.servers[2].detour: outbound not found: \"Proxy\""},
      {"a rule set that is not defined",
       [&](Json& c) {
         ss(c);
         c["route"]["rules"][0]["rule_set"] = {"geoip-cn"};
       },
       "route.rules[0].rule_set[0]: rule-set not found: \"geoip-cn\""},
      {"a bad network",
       [&](Json& c) {
         ss(c);
         c["route"]["rules"][0]["ip_cidr"] = {"10.0.0.0/8", "10.0.0.0/33"};
       },
       "route.rules[0].ip_cidr[1]: not an address prefix: \"10.0.0.0/33\""},
      {"a bad interface address",
       [&](Json& c) {
         ss(c);
         c["inbounds"][0]["address"][0] = "172.19.0.1";
       },
       "inbounds[0].address[0]: not an address prefix: \"172.19.0.1\""},
      {"an inbound type not carried",
       [&](Json& c) {
         ss(c);
         c["inbounds"][0] = {{"type", "socks"}, {"tag", "s"}};
       },
       "inbounds[0].type: inbound type \"socks\" is not supported"},
      {"a DNS server type not carried",
       [&](Json& c) {
         ss(c);
         c["dns"]["servers"][2] = {{"type", "udp"}, {"tag", "proxy-dns"}, {"server", "1.1.1.1"}};
       },
       "dns.servers[2].type: DNS server type \"udp\" is not supported"},
      {"a DNS strategy",
       [&](Json& c) {
         ss(c);
         c["dns"]["strategy"] = "ipv4_only";
       },
       "dns.strategy: strategy is not supported"},
      {"a rule action not carried",
       [&](Json& c) {
         ss(c);
         c["route"]["rules"][0]["action"] = "reject";
       },
       "route.rules[0].action: rule action \"reject\" is not supported"},
      {"a duplicate outbound tag",
       [&](Json& c) {
         ss(c);
         c["outbounds"][1]["tag"] = "proxy";
       },
       "outbounds[1].tag: duplicate tag \"proxy\""},
      {"a remote rule set",
       [](Json& c) {
         c = golden("connection-smart.json");
         c["outbounds"][0] = page_outbounds()[0];
         c["route"]["rule_set"][0]["type"] = "remote";
       },
       "route.rule_set[0].type: rule-set type \"remote\" is not supported"},
      {"outbounds not an array", [](Json& c) { c["outbounds"] = Json::object(); }, "outbounds: expected an array"},
      {"an outbound not an object", [](Json& c) { c["outbounds"][0] = "proxy"; }, "outbounds[0]: expected an object"},
      {"a root that is not an object", [](Json& c) { c = Json::array(); }, "(root): expected an object"},
      // A mixed inbound serves whoever reaches it unless it has users.
      {"a mixed inbound on every address without users",
       [](Json& c) {
         c["inbounds"] = {{{"type", "mixed"}, {"listen", "0.0.0.0"}, {"listen_port", 2080}}};
       },
       "inbounds[0].listen: a mixed inbound on \"0.0.0.0\" needs users"},
      {"a mixed inbound on a LAN address without users",
       [](Json& c) {
         c["inbounds"] = {{{"type", "mixed"}, {"listen", "192.168.1.20"}, {"users", Json::array()}}};
       },
       "inbounds[0].listen: a mixed inbound on \"192.168.1.20\" needs users"},
      {"a mixed inbound on a v4-mapped loopback without users",
       [](Json& c) {
         c["inbounds"] = {{{"type", "mixed"}, {"listen", "::ffff:127.0.0.1"}}};
       },
       "inbounds[0].listen: a mixed inbound on \"::ffff:127.0.0.1\" needs users"},
      {"a user without a password",
       [](Json& c) {
         c["inbounds"] = {{{"type", "mixed"}, {"listen", "0.0.0.0"}, {"users", {{{"username", "u"}}}}}};
       },
       "inbounds[0].users[0].password: missing"},
      {"an empty password, which is not quoted",
       [](Json& c) {
         c["inbounds"] = {{{"type", "mixed"}, {"users", {{{"username", "u"}, {"password", ""}}}}}};
       },
       "inbounds[0].users[0].password: must be 1 to 255 bytes"},
      {"a user name too long for SOCKS",
       [](Json& c) {
         c["inbounds"] = {{{"type", "mixed"}, {"users", {{{"username", std::string(256, 'u')}, {"password", "p"}}}}}};
       },
       "inbounds[0].users[0].username: must be 1 to 255 bytes"},
      {"a user name with a colon, which basic authentication cannot carry",
       [](Json& c) {
         c["inbounds"] = {{{"type", "mixed"}, {"users", {{{"username", "a:b"}, {"password", "p"}}}}}};
       },
       "inbounds[0].users[0].username: holds a colon"},
      {"a user with a key of its own",
       [](Json& c) {
         c["inbounds"] = {{{"type", "mixed"}, {"users", {{{"username", "u"}, {"password", "p"}, {"uuid", "x"}}}}}};
       },
       "inbounds[0].users[0].uuid: unknown key"},
      // Keys and values with line breaks, NULs and ESC stay on the reason's one line.
      {"a key with a line break and a NUL",
       [&](Json& c) {
         ss(c);
         c["outbounds"][1][std::string("bad\nkey\0x", 9)] = 1;
       },
       "outbounds[1].bad\\x0akey\\x00x: unknown key"},
      {"a value with ESC",
       [&](Json& c) {
         ss(c);
         c["outbounds"][1]["type"] = "\x1b[2J\r\ndirect";
       },
       "outbounds[1].type: outbound type \"\\x1b[2J\\x0d\\x0adirect\" is not supported"},
      {"a rule-set path with a NUL",
       [](Json& c) {
         c = golden("connection-smart.json");
         c["outbounds"][0] = page_outbounds()[0];
         c["route"]["rule_set"][0]["path"] = std::string("/tmp/a.srs\0/dev/zero", 20);
       },
       "route.rule_set[0].path: holds a NUL byte"},
      {"a rule-set path that is a device",
       [](Json& c) {
         c = golden("connection-smart.json");
         c["outbounds"][0] = page_outbounds()[0];
         c["route"]["rule_set"][0]["path"] = "/dev/zero";
       },
       "route.rule_set[0].path: \"/dev/zero\" is not a regular file"},
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.what);
    Json config = golden("connection-plain.json");
    r.change(config);
    auto parsed = parse_config(config.dump(2));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), r.error);
  }
}

TEST(ParseConfig, ATextThatIsNotJsonIsRefusedWithoutQuotingIt) {
  auto parsed = parse_config("{\"outbounds\": [{\"password\": \"s3cret");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().starts_with("configuration is not valid JSON")) << parsed.error();
  EXPECT_EQ(parsed.error().find("s3cret"), std::string::npos);
}

// Texts no Json value can be written as: numbers past a double, nesting beyond any real
// configuration (a mutated one of 200,000 levels overflowed the stack), keys with line breaks.
TEST(ParseConfig, HostileTextsGetAOneLineReasonNamingThePath) {
  const auto nested = [](std::string_view open, std::string_view close, std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open;
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  std::string indexes, keys = "a";
  for (std::size_t i = 3; i < kMaxDepth; ++i) indexes += "[0]";
  for (std::size_t i = 1; i < kMaxDepth; ++i) keys += ".a";
  const std::string deep = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"a number past a double in an outbound", R"({"outbounds": [{"type": "direct", "tag": "d", "mtu": 1e400}]})",
       "outbounds[0].mtu: number out of range"},
      {"a negative one in an array", R"({"route": {"rules": [{}, -1e400]}})", "route.rules[1]: number out of range"},
      {"the document itself", "1e400", "(root): number out of range"},
      {"under a key with a line break", R"({"a\nb\u0000": 1e999})", "a\\x0ab\\x00: number out of range"},
      {"an integer past 64 bits, read as a double",
       R"({"outbounds": [{"type": "socks", "tag": "p", "server": "s", "server_port": 18446744073709551616}]})",
       "outbounds[0].server_port: expected an integer"},
      {"200,000 arrays inside an outbound",
       R"({"outbounds": [{"type": "direct", "tag": "d", "x": )" + nested("[", "]", 200000) + "}]}",
       "outbounds[0].x" + indexes + ": " + deep},
      {"200,000 objects", nested("{\"a\": ", "}", 200000), keys + ": " + deep},
      {"200,000 objects that never close", nested("{\"a\": ", "", 200000), keys + ": " + deep},
      {"as deep as is allowed", "{\"x\": " + nested("[", "]", kMaxDepth - 1) + "}", "x: unknown key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_config(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// A rule set is read to its end: a FIFO would hold the check forever and a device never end.
TEST(ParseConfig, ARuleSetPathThatIsNoRegularFileIsRefused) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("pellix-config-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "fifo.srs").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/urandom", dir / "random.srs");
  std::ofstream(dir / "plain.srs") << "SRS";
  struct Case {
    std::filesystem::path path;
    bool refused;
  };
  const Case cases[] = {{dir / "fifo.srs", true},
                        {dir / "random.srs", true},
                        {dir, true},
                        {dir / "plain.srs", false},
                        {dir / "missing.srs", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    Json config = golden("connection-smart.json");
    config["outbounds"][0] = page_outbounds()[0];
    config["route"]["rule_set"][0]["path"] = c.path.string();
    auto parsed = parse_config(config.dump());
    if (c.refused) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), "route.rule_set[0].path: \"" + c.path.string() + "\" is not a regular file");
    } else {
      EXPECT_TRUE(parsed.has_value()) << parsed.error();
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pellix::core::config
