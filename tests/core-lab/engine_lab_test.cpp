// The desktop program's connect and line test with our own core as the core program, inside
// the test network's client namespace: the whole flow as a user runs it, for a Shadowsocks line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_lab.h"
#include "engine/connect/connect.h"
#include "engine/connect/probe.h"
#include "engine/core/process_control.h"
#include "state/desktop_state.h"

namespace pellix::core::lab {
namespace {

using test_support::ScopedEnv;

// The program's own world around a connect: our core through KELO_SING_BOX_PATH, the firewall
// stand-in found on PATH, the public check answered by the lab's origin, rule sources that
// answer nothing (the shipped copies are used).
struct Engine {
  Builder builder;
  ScopedEnv core_env{"KELO_SING_BOX_PATH", kCore.string()};
  ScopedEnv trust{"SSL_CERT_FILE", Lab::current().ca_file()};
  ScopedEnv path_env{"PATH"};
  ScopedEnv firewall_state{"XDG_STATE_HOME", (builder.home.path() / "state").string()};
  state::DesktopState state;
  // The probe's wait is longer than the program's 0.9 s: a sanitizer build of the core on a
  // loaded machine can take longer than that to listen, and the test is about the latency
  // measured through the probe, not about how fast it starts.
  engine::connect::Timing timing{.core_start_wait = std::chrono::milliseconds(2500),
                                 .probe_start_wait = std::chrono::milliseconds(3000),
                                 .probe_timeout = std::chrono::milliseconds(8000)};

  Engine() {
    const fs::path tools = builder.home.path() / "tools";
    fs::create_directories(tools);
    fs::create_symlink(PELLIX_FIREWALL_STANDIN, tools / "pellix-firewall");
    path_env.set(tools.string() + ":" + path_env.old().value_or("/usr/bin:/bin"));
    const std::string origin = page(Lab::current().text(Pointer("/origin/address")));
    for (std::string& url : builder.settings.public_check_urls) url = origin + "generate_204";
    // A closed port of the server namespace: rule refreshes fail at once and the shipped rule
    // files are used.
    const std::string nowhere = "http://" + Lab::current().server_address() + ":81/";
    builder.settings.geosite_primary_url = builder.settings.geosite_fallback_url = nowhere + "geosite-cn.srs";
    builder.settings.chnroutes_primary_url = builder.settings.chnroutes_fallback_url = nowhere + "chnroutes.txt";
  }
  ~Engine() { (void)engine::core::disconnect_core(builder.paths, state); }

  engine::connect::LineRequest request(bool smart_split) const {
    const Json line = shadowsocks_line("chacha20-ietf-poly1305");
    return {.node_id = line.at("id").get<std::string>(),
            .smart_split = smart_split,
            .token = "token-1",
            .nodes = Json::array({line})};
  }
};

TEST(EngineOnOurCore, ConnectCarriesTheMachinesTrafficAndDisconnectRemovesTheTunnel) {
  const Lab& lab = Lab::current();
  Engine e;
  const Result<Json> connected =
      engine::connect::connect(e.builder.paths, e.builder.settings, e.state, e.request(/*smart_split=*/true), e.timing);
  ASSERT_TRUE(connected) << connected.error() << "\nthe core's log:\n"
                         << test_support::read_file(e.builder.data() / "sing-box.log");
  EXPECT_EQ(*connected, (Json{{"message", "VPN 已连接。"}, {"ok", true}}));
  EXPECT_TRUE(interface_exists());

  const std::optional<std::string> foreign = fetch(page(lab.text(Pointer("/origin/name"))));
  EXPECT_TRUE(foreign && lab.is_server_side(*foreign)) << "another program's page: " << foreign.value_or("(none)");
  EXPECT_EQ(fetch(page(lab.text(Pointer("/domestic/name")))), lab.client_address()) << "smart routing";

  // Disconnecting kills the core without warning: the interface goes with it and pages go
  // direct again, whatever rules it could not take back.
  ASSERT_TRUE(engine::core::disconnect_core(e.builder.paths, e.state));
  EXPECT_FALSE(interface_exists());
  EXPECT_EQ(fetch(page(lab.text(Pointer("/origin/address")))), lab.client_address()) << "direct again";
  EXPECT_EQ(udp_whoami(lab.text(Pointer("/origin/address"))), lab.client_address()) << "UDP too";
}

TEST(EngineOnOurCore, TheLineTestReportsALatencyThroughTheProbeCore) {
  Engine e;
  const std::string before = policy_rules();
  const Result<Json> answer = engine::connect::probe_line(e.builder.paths, e.builder.settings, e.state,
                                                          e.request(/*smart_split=*/false), e.timing);
  ASSERT_TRUE(answer) << answer.error() << "\nthe probe's log:\n"
                      << test_support::read_file(e.builder.data() / "probe.log");
  EXPECT_EQ(answer->value("ok", false), true);
  const std::uint64_t latency = answer->at("latencyMs").get<std::uint64_t>();
  EXPECT_EQ(answer->at("message"), "实验线路 可访问公网，延迟 " + std::to_string(latency) + " ms。");
  // The probe is a plain proxy: no interface, no rule of its own.
  EXPECT_FALSE(interface_exists());
  EXPECT_EQ(policy_rules(), before);
}

}  // namespace
}  // namespace pellix::core::lab
