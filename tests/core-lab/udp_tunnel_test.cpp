// UDP through the core's TUN (MTU 1,400, as the desktop program configures it) in the test
// network: datagrams larger than the MTU, which the kernel cuts into fragments on the way in and
// whose answers are larger than the MTU on the way out, and a flood of new flows beside a flow
// that talks both ways. Each test gets a fresh network (netlab.py run).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_lab.h"

namespace pellix::core::lab {
namespace {

// A datagram of `size` bytes that a cut in the wrong place or a lost piece would change.
std::string datagram_of(std::size_t size, char seed) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(seed)) % 26);
  return text;
}

// Sends the datagram to the lab's UDP whoami at `host` from the client namespace; the whole
// answer, or nullopt.
std::optional<std::string> ask(const std::string& host, const std::string& text) {
  const netlab::Output out = netlab::run({"python3", netlab::script().string(), "udp-ask", host,
                                          std::to_string(Lab::current().number(Pointer("/udp_whoami/port"))), text},
                                         15s);
  if (out.status != 0) return std::nullopt;
  return trim(out.out);
}

Json direct_line() { return line_with("lab-direct", {{"type", "direct"}, {"tag", "proxy"}}); }

// Bytes the kernel has moved through the TUN: into it (towards the core) and out of it.
std::pair<std::uint64_t, std::uint64_t> tun_bytes() {
  const netlab::Output out = netlab::run({"ip", "-j", "-s", "link", "show", "dev", std::string(kInterface)});
  const nlohmann::json j = nlohmann::json::parse(out.out, nullptr, false);
  if (!j.is_array() || j.empty() || !j[0].contains("stats64")) return {0, 0};
  const nlohmann::json& stats = j[0]["stats64"];
  return {stats["tx"]["bytes"].get<std::uint64_t>(), stats["rx"]["bytes"].get<std::uint64_t>()};
}

// A direct line sends the client's own address to the origin, so a page cannot tell whether the
// TUN carries it: the interface up and its policy in place is the sign.
bool wait_until_up(RunningCore& core) {
  return netlab::eventually(
      [&] { return core.log().find("tun: ") != std::string::npos && core.log().find(" up (mtu") != std::string::npos; },
      15s);
}

TEST(UdpTunnel, DatagramsLargerThanTheMtuAndTheirAnswersGetThroughBothFamilies) {
  const Lab& lab = Lab::current();
  Builder builder;
  struct Line {
    const char* name;
    Json line;
    std::vector<std::size_t> sizes;
  };
  // Debian's ss-server relays no UDP datagram much over 1,400 bytes (ss-local to it fails
  // alike), so the Shadowsocks line is asked at 1,400 bytes only: still more than fits in one
  // packet at the TUN's MTU.
  const Line lines[] = {{"direct", direct_line(), {1400, 4000, 8000}},
                        {"shadowsocks", shadowsocks_line("aes-128-gcm"), {1400}}};
  int run = 0;
  for (const Line& line : lines) {
    RunningCore core(builder.build(line.line, false), builder.home.path() / std::to_string(run++));
    const bool direct = line.name == std::string("direct");
    ASSERT_TRUE(direct ? wait_until_up(core) : core.wait_until_carrying())
        << line.name << ": the tunnel never came up; its log:\n"
        << core.log();
    for (const std::string& host : {lab.text(Pointer("/origin/address")), lab.text(Pointer("/origin/address6"))}) {
      for (const std::size_t size : line.sizes) {
        const std::string what = std::string(line.name) + ", " + host + ", " + std::to_string(size) + " bytes";
        const std::string text = datagram_of(size, static_cast<char>(size % 26));
        const auto before = tun_bytes();
        const std::optional<std::string> answer = ask(host, text);
        const auto after = tun_bytes();
        ASSERT_TRUE(answer) << what << ": no answer; the core's log ends:\n"
                            << core.log().substr(core.log().size() > 2000 ? core.log().size() - 2000 : 0);
        const std::size_t space = answer->find(' ');
        ASSERT_NE(space, std::string::npos) << what;
        EXPECT_EQ(answer->substr(space + 1), text) << what << ": the answer is not the datagram sent";
        const std::string seen = answer->substr(0, space);
        EXPECT_GE(after.first - before.first, size) << what << ": the datagram did not go into the TUN";
        EXPECT_GE(after.second - before.second, size) << what << ": the answer did not come out of the TUN";
        if (direct) {
          EXPECT_TRUE(seen == lab.client_address() || seen == lab.text(Pointer("/client_address6")))
              << what << ": " << seen;
        } else {
          EXPECT_TRUE(lab.is_server_side(seen)) << what << ": the server saw " << seen;
        }
      }
    }
    EXPECT_TRUE(core.process().running()) << line.name;
  }
}

// 50,000 new flows, one datagram each and each answered, go past a flow that has talked both
// ways and asks five times a second: that flow keeps its mapping (the server sees it come from
// one port throughout) and its questions are answered, during the flood and after.
TEST(UdpTunnel, AFlowWithRepliesKeepsItsMappingThroughAFloodOfNewFlows) {
  const Lab& lab = Lab::current();
  Builder builder;
  RunningCore core(builder.build(direct_line(), false), builder.home.path() / "core");
  ASSERT_TRUE(wait_until_up(core)) << core.log();
  const auto before = tun_bytes();
  const netlab::Output out =
      netlab::run({"python3", netlab::script().string(), "udp-flood", lab.text(Pointer("/origin/address")),
                   std::to_string(lab.number(Pointer("/udp_whoami/port_port"))), "50000"},
                  240s);
  ASSERT_EQ(out.status, 0) << out.err;
  const nlohmann::json report = nlohmann::json::parse(out.out);
  SCOPED_TRACE(report.dump());
  EXPECT_EQ(report.at("flood_sent"), 50000);
  ASSERT_GE(report.at("quiet_answered").get<int>(), 2) << "the quiet flow was never answered";
  EXPECT_EQ(report.at("quiet_ports").size(), 1u) << "the quiet flow's mapping changed under the flood";
  // The kernel's queue into the TUN may drop a datagram while the flood runs; a flow that lost
  // its mapping loses one after another.
  EXPECT_GE(report.at("quiet_answered").get<double>(), 0.8 * report.at("quiet_sent").get<double>());
  EXPECT_GE(tun_bytes().first - before.first, 50000u * 30u) << "the flood did not go into the TUN";
  ASSERT_TRUE(core.process().running()) << "the core ended under the flood";
  const std::optional<std::string> after = udp_whoami(lab.text(Pointer("/origin/address")));
  EXPECT_EQ(after, lab.client_address()) << "UDP after the flood";
}

}  // namespace
}  // namespace pellix::core::lab
