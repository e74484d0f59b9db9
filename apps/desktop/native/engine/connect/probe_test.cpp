#include "engine/connect/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "engine/connect/messages.h"
#include "engine/connect/test_fixture.h"
#include "engine/core/process_control.h"
#include "platform/process/process.h"

namespace pellix::engine::connect {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

std::string text(std::string_view view) { return std::string(view); }

// After a probe: nothing left running or recorded, no probe.json, and the probe's log kept.
void expect_probe_gone(Fixture& f, const char* name) {
  EXPECT_EQ(running_cores_settled(), std::vector<int>{}) << name;
  EXPECT_FALSE(fs::exists(f.data() / "probe.json")) << name;
  EXPECT_TRUE(fs::exists(f.data() / "probe.log")) << name;
  EXPECT_EQ(f.recorded_core(), std::nullopt) << name;
}

// The latency of a successful answer, after checking its shape.
std::uint64_t latency_of(const Json& answer, const std::string& message_start) {
  EXPECT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer.value("ok", false), true);
  const std::uint64_t latency = answer.at("latencyMs").get<std::uint64_t>();
  EXPECT_EQ(answer.at("message"), message_start + std::to_string(latency) + " ms。");
  return latency;
}

TEST(ProbeLine, AReachableLineAnswersWithItsNameAndLatency) {
  struct Case {
    const char* name;
    std::optional<std::string> line_name;
    std::string message_start;
  };
  const Case cases[] = {
      {"named", "香港 01", "香港 01 可访问公网，延迟 "},
      {"no name", std::nullopt, "所选线路 可访问公网，延迟 "},
      {"an empty name", "", " 可访问公网，延迟 "},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.state.active_node.with([](std::optional<std::string>& node) { node = "kept"; }));
    const LineRequest request = f.account_request("a", Json::array({f.line("a", c.line_name)}));
    auto answer = probe_line(f.paths, f.settings, f.state, request, f.timing);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_LT(latency_of(*answer, c.message_start), 8000u) << c.name;
    EXPECT_EQ(f.check.requests(), 1) << c.name;
    EXPECT_THAT(read_file(f.data() / "probe.log"), HasSubstr("http GET to 127.0.0.1:" + std::to_string(f.check.port())))
        << c.name << ": the request went through the probe core";
    EXPECT_EQ(f.active_node(), "kept") << c.name << ": a probe records nothing";
    expect_probe_gone(f, c.name);
  }
}

// The probe's proxy dials the line's server first, as a real line would: an unreachable server
// fails the test although the check address itself answers.
TEST(ProbeLine, AnUnreachableLineFailsThroughTheProbe) {
  Fixture f;
  const int nowhere = platform::http::testing::unused_port();
  const LineRequest request = f.account_request("a", Json::array({account_line("a", nowhere)}));
  EXPECT_EQ(outcome(probe_line(f.paths, f.settings, f.state, request, f.timing)),
            error(text(messages::kProbeStatusPrefix) + "502 Bad Gateway" + text(messages::kProbeStatusSuffix)));
  EXPECT_EQ(f.check.requests(), 0);
  expect_probe_gone(f, "unreachable");
}

TEST(ProbeLine, AProbeThatOutlivesItsClientIsStopped) {
  Fixture f;
  f.timing.probe_timeout = 600ms;
  f.check_delay_ms = 3000;
  const LineRequest request = f.account_request("a", Json::array({f.line("a")}));
  auto answer = probe_line(f.paths, f.settings, f.state, request, f.timing);
  // The client's own display text, without its causes.
  EXPECT_EQ(outcome(answer), error(text(messages::kProbeRequestFailed) + "error sending request for url (" +
                                   f.check.url("/generate_204") + ")"));
  expect_probe_gone(f, "time-out");
}

TEST(ProbeLine, AProbeCoreThatEndsEarlyIsExplained) {
  {
    Fixture f;
    f.timing.probe_start_wait = Timing{}.probe_start_wait;
    ScopedEnv after("CORE_STANDIN_EXIT_AFTER_MS", "0");
    ScopedEnv lines("CORE_STANDIN_EXIT_LOG", "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nFATAL listen: address already in use");
    auto answer =
        probe_line(f.paths, f.settings, f.state, f.account_request("a", Json::array({f.line("a")})), f.timing);
    ASSERT_FALSE(answer);
    const std::string tail = core::read_tail_lines(f.data() / "probe.log");
    EXPECT_EQ(answer.error(), text(messages::kProbeCoreFailed) + tail);
    EXPECT_THAT(tail, HasSubstr("FATAL listen: address already in use"));
    EXPECT_THAT(tail, Not(HasSubstr("l1\n"))) << "the last 8 lines only";
    expect_probe_gone(f, "with a log");
  }
  {
    Fixture f;
    f.timing.probe_start_wait = Timing{}.probe_start_wait;
    f.fake_core("[ \"$1\" = check ] && exit 0\nexit 3\n");
    auto answer =
        probe_line(f.paths, f.settings, f.state, f.account_request("a", Json::array({f.line("a")})), f.timing);
    EXPECT_EQ(outcome(answer), error(text(messages::kProbeExitPrefix) + "3" + text(messages::kExitSuffix)));
    EXPECT_EQ(read_file(f.data() / "probe.log"), "");
    EXPECT_FALSE(fs::exists(f.data() / "probe.json"));
  }
}

// With a core running, the test checks its tunnel: the line asked for is never looked at.
TEST(ProbeLine, WhileACoreRunsTheTunnelIsChecked) {
  Fixture f;
  platform::Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"60"};
  auto child = platform::spawn(std::move(sleeper));
  ASSERT_TRUE(child);
  ASSERT_TRUE(f.state.core_process.with([&](std::optional<platform::Child>& slot) { slot = std::move(*child); }));
  const LineRequest nowhere{
      .node_id = "no-such-line", .smart_split = true, .token = std::nullopt, .nodes = Json::array()};

  auto answer = probe_line(f.paths, f.settings, f.state, nowhere, f.timing);
  ASSERT_TRUE(answer) << answer.error();
  latency_of(*answer, "VPN 公网连通正常，延迟 ");
  EXPECT_FALSE(fs::exists(f.data() / "probe.json"));
  EXPECT_FALSE(fs::exists(f.data() / "probe.log")) << "no probe core";

  f.check_status = 404;
  const std::string one = f.check.url("/generate_204") + " 返回 HTTP 404 Not Found";
  EXPECT_EQ(outcome(probe_line(f.paths, f.settings, f.state, nowhere, f.timing)),
            error(text(messages::kRunningTunnelCheckFailed) + one + "；" + one + "；" + one));
  EXPECT_TRUE(f.recorded_core()) << "the tunnel's core is left alone";
}

// A recorded core that has ended is dropped, and the test goes on with a probe core.
TEST(ProbeLine, ARecordedCoreThatEndedIsDropped) {
  Fixture f;
  platform::Command quick;
  quick.program = "/bin/true";
  auto child = platform::spawn(std::move(quick));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  ASSERT_TRUE(f.state.core_process.with([&](std::optional<platform::Child>& slot) { slot = std::move(*child); }));
  ASSERT_TRUE(f.state.active_node.with([](std::optional<std::string>& node) { node = "old"; }));
  auto answer = probe_line(f.paths, f.settings, f.state, f.account_request("a", Json::array({f.line("a")})), f.timing);
  ASSERT_TRUE(answer) << answer.error();
  latency_of(*answer, "线路 A 可访问公网，延迟 ");
  EXPECT_EQ(f.active_node(), "old");
  expect_probe_gone(f, "after a dead core");
}

// Line tests started together (the page's lines tested one after another in quick succession)
// share probe.json and probe.log, so they take turns: each answers for its own line.
TEST(ProbeLine, LineTestsStartedTogetherTakeTurns) {
  Fixture f;
  f.timing.probe_start_wait = 1s;  // each probe core opens its port in time on a loaded machine
  std::vector<std::future<Result<Json>>> tests;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "线路 " + std::to_string(i);
    tests.push_back(std::async(std::launch::async, [&f, name] {
      return probe_line(f.paths, f.settings, f.state, f.account_request("a", Json::array({f.line("a", name)})),
                        f.timing);
    }));
  }
  for (int i = 0; i < 4; ++i) {
    auto answer = tests[i].get();
    ASSERT_TRUE(answer) << i << ": " << answer.error();
    EXPECT_THAT(answer->at("message").get<std::string>(), StartsWith("线路 " + std::to_string(i) + " 可访问公网")) << i;
  }
  EXPECT_EQ(f.check.requests(), 4);
  expect_probe_gone(f, "after all four");
}

// Any user of the machine reaches the probe's loopback port, so the probe core serves only a
// login made for this one test: the engine writes it into the probe's inbound (in a file only
// this user reads), and its check through the probe gives it. A core that holds another login
// refuses the check.
TEST(ProbeLine, TheProbeServesOnlyTheLoginMadeForIt) {
  Fixture f;
  // The engine waits a fixed time for the probe's port; the wrapper below starts three programs
  // before the stand-in, which a loaded machine needs more than the fixture's 300 ms for.
  f.timing.probe_start_wait = 2s;
  const fs::path seen = f.home.path() / "seen";
  fs::create_directories(seen);
  // Keeps what the engine gave the core to run, then runs the stand-in on it.
  f.fake_core("if [ \"$1\" = run ]; then n=$(/usr/bin/ls '" + seen.string() +
              "' | /usr/bin/wc -l); /usr/bin/cp \"$3\" '" + seen.string() +
              "'/$n.json; /usr/bin/stat -c %a \"$3\" > '" + seen.string() + "'/$n.mode; fi\nexec '" +
              kStandinCore.string() + "' \"$@\"\n");
  std::vector<std::string> passwords;
  for (int i = 0; i < 2; ++i) {
    auto answer =
        probe_line(f.paths, f.settings, f.state, f.account_request("a", Json::array({f.line("a")})), f.timing);
    ASSERT_TRUE(answer) << i << ": " << answer.error();
    const Json config = Json::parse(read_file(seen / (std::to_string(2 * i) + ".json")));
    EXPECT_EQ(read_file(seen / (std::to_string(2 * i) + ".mode")), "600\n");
    const Json& inbound = config.at("inbounds").at(0);
    EXPECT_EQ(inbound.at("listen"), "127.0.0.1");
    ASSERT_EQ(inbound.at("users").size(), 1u);
    const std::string user = inbound["users"][0].at("username").get<std::string>();
    const std::string password = inbound["users"][0].at("password").get<std::string>();
    EXPECT_THAT(user, MatchesRegex("probe-[0-9a-f]{16}"));
    EXPECT_THAT(password, MatchesRegex("[0-9a-f]{32}"));
    EXPECT_THAT(read_file(f.data() / "probe.log"), HasSubstr("1 user"));
    EXPECT_THAT(read_file(f.data() / "probe.log"), Not(HasSubstr(password))) << "the password is never logged";
    passwords.push_back(password);
    expect_probe_gone(f, "logged in");
  }
  EXPECT_NE(passwords[0], passwords[1]) << "each probe has a login of its own";
  EXPECT_EQ(f.check.requests(), 2);

  // The same core with a password of its own: the check is refused at the proxy.
  f.fake_core(
      "if [ \"$1\" = run ]; then /usr/bin/sed 's/\"password\": \"[0-9a-f]*\"/\"password\": \"another\"/' \"$3\" > '" +
      seen.string() + "/other.json'; exec '" + kStandinCore.string() + "' run -c '" + seen.string() +
      "/other.json'; fi\nexec '" + kStandinCore.string() + "' \"$@\"\n");
  auto answer = probe_line(f.paths, f.settings, f.state, f.account_request("a", Json::array({f.line("a")})), f.timing);
  EXPECT_EQ(outcome(answer), error(text(messages::kProbeStatusPrefix) + "407 Proxy Authentication Required" +
                                   text(messages::kProbeStatusSuffix)));
  EXPECT_EQ(f.check.requests(), 2) << "nothing went through";
  expect_probe_gone(f, "another login");
}

}  // namespace
}  // namespace pellix::engine::connect
