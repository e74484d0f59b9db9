// `pellix-core check` as the engine runs it before every start, on the configurations the
// desktop program writes for lines its subscription parser produces: the outbounds this core
// carries pass; every other outbound type, and every option it does not carry, is refused by
// name, with the key path on standard error, so the user learns why a line cannot connect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/config/config.h"
#include "netlab.h"
#include "platform/app_paths.h"
#include "testing/test_support.h"

namespace pellix::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path kCore = PELLIX_CORE_BINARY;

struct Checked {
  int status;
  std::string err;
};

class Check : public ::testing::Test {
 protected:
  // The configuration the desktop program writes for a line with this proxy outbound (smart
  // routing off: no rule files involved), checked by the core.
  Checked check_line(const Json& proxy) {
    const Json line = {{"id", "l"}, {"proxyTag", "proxy"}, {"outbounds", Json::array({proxy})}};
    const Result<Json> config = engine::build_singbox_config(paths_, Settings{}, line, false);
    if (!config) throw std::runtime_error(config.error());
    return check_text(config->dump(2));
  }
  Checked check_text(std::string_view text) {
    const fs::path file = dir_.path() / "config.json";
    test_support::write_file(file, text);
    const netlab::Output out = netlab::run({kCore.string(), "check", "-c", file.string()});
    return {out.status, out.err};
  }

  test_support::TempDir dir_{"pellix-core-check"};
  platform::AppPaths paths_{
      .identifier = "com.example.pellix-core-check", .resource_dir = dir_.path(), .development_root = std::nullopt};
};

TEST_F(Check, TheCarriedOutboundsPass) {
  const Json tls = {{"enabled", true}, {"server_name", "edge.example.net"}};
  const Json lines[] = {
      {{"type", "shadowsocks"},
       {"tag", "proxy"},
       {"server", "ss.example.net"},
       {"server_port", 8388},
       {"method", "aes-128-gcm"},
       {"password", "p"}},
      {{"type", "shadowsocks"},
       {"tag", "proxy"},
       {"server", "203.0.113.8"},
       {"server_port", 8388},
       {"method", "aes-256-gcm"},
       {"password", "p"}},
      {{"type", "shadowsocks"},
       {"tag", "proxy"},
       {"server", "2001:db8::8"},
       {"server_port", 8388},
       {"method", "chacha20-ietf-poly1305"},
       {"password", "p"}},
      {{"type", "shadowsocks"},
       {"tag", "proxy"},
       {"server", "ss.example.net"},
       {"server_port", 8388},
       {"method", "aes-128-gcm"},
       {"password", "p"},
       {"plugin", "obfs-local"},
       {"plugin_opts", "obfs=http;obfs-host=www.example.com"}},
      {{"type", "socks"},
       {"tag", "proxy"},
       {"server", "socks.example.net"},
       {"server_port", 1080},
       {"username", "u"},
       {"password", "p"}},
      {{"type", "socks"}, {"tag", "proxy"}, {"server", "socks.example.net"}, {"server_port", 1080}},
      {{"type", "http"},
       {"tag", "proxy"},
       {"server", "proxy.example.net"},
       {"server_port", 3128},
       {"username", "u"},
       {"password", "p"}},
      {{"type", "direct"}, {"tag", "proxy"}},
      // The TLS family as share links give it.
      {{"type", "vmess"},
       {"tag", "proxy"},
       {"server", "edge.example.net"},
       {"server_port", 443},
       {"uuid", "2b4e8f0a-3c1d-4e5f-9a7b-6c8d9e0f1a2b"},
       {"security", "auto"},
       {"alter_id", 0},
       {"tls", tls},
       {"transport", {{"type", "ws"}, {"path", "/ray"}, {"headers", {{"Host", "edge.example.net"}}}}}},
      {{"type", "vless"},
       {"tag", "proxy"},
       {"server", "edge.example.net"},
       {"server_port", 443},
       {"uuid", "2b4e8f0a-3c1d-4e5f-9a7b-6c8d9e0f1a2b"},
       {"tls", tls}},
      {{"type", "trojan"},
       {"tag", "proxy"},
       {"server", "edge.example.net"},
       {"server_port", 443},
       {"password", "p"},
       {"tls", tls}},
  };
  for (const Json& proxy : lines) {
    const Checked checked = check_line(proxy);
    EXPECT_EQ(checked.status, 0) << proxy.dump() << ": " << checked.err;
  }
}

TEST_F(Check, EveryOtherOutboundTypeAndOptionIsRefusedByName) {
  struct Case {
    Json proxy;
    std::string named;  // what standard error must hold
  };
  const Json tls = {{"enabled", true}, {"server_name", "edge.example.net"}};
  const std::string uuid = "2b4e8f0a-3c1d-4e5f-9a7b-6c8d9e0f1a2b";
  const Case cases[] = {
      {{{"type", "hysteria2"},
        {"tag", "proxy"},
        {"server", "h.example.net"},
        {"server_port", 443},
        {"password", "p"},
        {"tls", tls}},
       "outbounds[0].type: outbound type \"hysteria2\""},
      {{{"type", "hysteria"},
        {"tag", "proxy"},
        {"server", "h.example.net"},
        {"server_port", 443},
        {"auth_str", "p"},
        {"up_mbps", 50},
        {"down_mbps", 100},
        {"tls", tls}},
       "outbounds[0].type: outbound type \"hysteria\""},
      {{{"type", "tuic"},
        {"tag", "proxy"},
        {"server", "q.example.net"},
        {"server_port", 443},
        {"uuid", uuid},
        {"password", "p"},
        {"congestion_control", "bbr"},
        {"udp_relay_mode", "native"},
        {"tls", tls}},
       "outbounds[0].type: outbound type \"tuic\""},
      {{{"type", "vless"},
        {"tag", "proxy"},
        {"server", "edge.example.net"},
        {"server_port", 443},
        {"uuid", uuid},
        {"flow", "xtls-rprx-vision"},
        {"tls", tls}},
       "outbounds[0].flow: flow \"xtls-rprx-vision\""},
      {{{"type", "vless"},
        {"tag", "proxy"},
        {"server", "edge.example.net"},
        {"server_port", 443},
        {"uuid", uuid},
        {"tls",
         {{"enabled", true},
          {"server_name", "edge.example.net"},
          {"reality", {{"enabled", true}, {"public_key", "k"}, {"short_id", "ab"}}}}}},
       "outbounds[0].tls.reality"},
      {{{"type", "vmess"},
        {"tag", "proxy"},
        {"server", "edge.example.net"},
        {"server_port", 443},
        {"uuid", uuid},
        {"security", "auto"},
        {"alter_id", 64}},
       "outbounds[0].alter_id"},
      {{{"type", "trojan"},
        {"tag", "proxy"},
        {"server", "edge.example.net"},
        {"server_port", 443},
        {"password", "p"},
        {"tls", tls},
        {"transport", {{"type", "grpc"}, {"service_name", "tunnel"}}}},
       "outbounds[0].transport.type: transport \"grpc\""},
      {{{"type", "shadowsocks"},
        {"tag", "proxy"},
        {"server", "ss.example.net"},
        {"server_port", 8388},
        {"method", "aes-128-gcm"},
        {"password", "p"},
        {"plugin", "kcptun"}},
       "outbounds[0].plugin: plugin \"kcptun\""},
      {{{"type", "shadowsocks"},
        {"tag", "proxy"},
        {"server", "ss.example.net"},
        {"server_port", 8388},
        {"method", "rc4-md5"},
        {"password", "p"}},
       "outbounds[0].method: unknown cipher \"rc4-md5\""},
  };
  for (const Case& c : cases) {
    const Checked checked = check_line(c.proxy);
    EXPECT_NE(checked.status, 0) << c.proxy.dump();
    EXPECT_THAT(checked.err, HasSubstr(c.named)) << c.proxy.dump();
  }
}

TEST_F(Check, ATextThatIsNotAConfigurationFails) {
  for (const char* text : {"", "{", "[]", "{\"outbounds\": 3}", "not json at all"}) {
    const Checked checked = check_text(text);
    EXPECT_NE(checked.status, 0) << text;
    EXPECT_FALSE(checked.err.empty()) << text;
  }
}

// Mutated configurations that once ended the program (an uncaught range error, a stack
// overflow) or held it forever: `check` and `run` alike end with status 1 and one line naming
// the key path.
TEST_F(Check, HostileConfigurationsEndWithOneLineNamingThePath) {
  const fs::path fifo = dir_.path() / "rules.srs";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string direct = R"({"type": "direct", "tag": "d")";
  std::string deep, path = "outbounds[0].x";
  for (int i = 0; i < 200000; ++i) deep += '[';
  for (int i = 0; i < 200000; ++i) deep += ']';
  // The core allows 64 levels: root, outbounds, the outbound and "x" take four of them.
  for (int i = 3; i < 64; ++i) path += "[0]";
  struct Case {
    const char* what;
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"a number past a double", R"({"outbounds": [)" + direct + R"(, "x": -1e400}]})",
       "outbounds[0].x: number out of range"},
      {"200,000 levels inside an outbound", R"({"outbounds": [)" + direct + R"(, "x": )" + deep + "}]}",
       path + ": nested deeper than 64 levels"},
      {"a key with a line break and ESC", R"({"outbounds": [)" + direct + R"(, "a\n\u001b[2Jb": 1}]})",
       "outbounds[0].a\\x0a\\x1b[2Jb: unknown key"},
      {"a rule set that is a FIFO",
       R"({"outbounds": [)" + direct + R"(}], "route": {"rule_set": [{"tag": "r", "path": ")" + fifo.string() +
           R"("}]}})",
       "route.rule_set[0].path: \"" + fifo.string() + "\" is not a regular file"},
      {"an open proxy on every address",
       R"({"outbounds": [)" + direct + R"(}], "inbounds": [{"type": "mixed", "listen": "0.0.0.0"}]})",
       "inbounds[0].listen: a mixed inbound on \"0.0.0.0\" needs users"},
  };
  for (const Case& c : cases) {
    const fs::path file = dir_.path() / "config.json";
    test_support::write_file(file, c.text);
    for (const char* command : {"check", "run"}) {
      const netlab::Output out = netlab::run({kCore.string(), command, "-c", file.string()});
      EXPECT_EQ(out.status, 1) << c.what << " (" << command << ")";
      EXPECT_EQ(out.err, c.line + "\n") << c.what << " (" << command << ")";
    }
  }
}

// The configuration itself: a FIFO or a device given as `-c` ends `check` and `run` with the
// reason instead of holding them.
TEST_F(Check, AConfigurationThatIsNoRegularFileIsRefused) {
  const fs::path fifo = dir_.path() / "config.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), std::string("/dev/zero")}) {
    for (const char* command : {"check", "run"}) {
      const netlab::Output out = netlab::run({kCore.string(), command, "-c", path});
      EXPECT_EQ(out.status, 1) << path << " (" << command << ")";
      EXPECT_EQ(out.err, "read configuration " + path + ": not a regular file\n") << path << " (" << command << ")";
    }
  }
}

}  // namespace
}  // namespace pellix::core
