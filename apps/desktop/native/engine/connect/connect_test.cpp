#include "engine/connect/connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>

#include "engine/config/messages.h"
#include "engine/connect/messages.h"
#include "engine/connect/probe.h"
#include "engine/connect/test_fixture.h"
#include "engine/core/messages.h"
#include "engine/core/process_control.h"
#include "store/subscriptions/store.h"

namespace pellix::engine::connect {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kConnected = answer(Json{{"message", "VPN 已连接。"}, {"ok", true}});

std::string text(std::string_view view) { return std::string(view); }

// A start wait in which the stand-in core reads its configuration even on a loaded machine
// (the file goes once the connect has recorded the core).
constexpr std::chrono::milliseconds kLoadedStartWait{1500};

// ---- resolve_node -------------------------------------------------------------------------------

TEST(ResolveNode, AccountLines) {
  Fixture f;
  const Json a = f.line("a"), b = f.line("b");
  const Json nodes = Json::array({a, b});
  struct Case {
    const char* name;
    const char* id;
    std::optional<std::string> token;
    Json nodes;
    std::string expected;
  };
  const Case cases[] = {
      {"its own line", "b", "t", nodes, answer(b)},
      {"an id not in the list takes the first", "zz", "t", nodes, answer(a)},
      {"a number id never matches", "7", "t", Json::array({{{"id", 7}}, b}), answer(Json{{"id", 7}})},
      {"no token", "a", std::nullopt, nodes, error(messages::kSessionExpired)},
      {"an empty token", "a", "", nodes, error(messages::kSessionExpired)},
      {"no lines", "a", "t", Json::array(), error(messages::kNoAccountLines)},
      {"a bare 'direct' is an account id", "direct", "t", nodes, answer(a)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(resolve_node(f.paths, c.id, c.token, c.nodes)), c.expected) << c.name;
  }
}

TEST(ResolveNode, SubscriptionLines) {
  Fixture f;
  EXPECT_EQ(outcome(resolve_node(f.paths, "direct:s1", "t", Json::array({f.line("direct:s1")}))),
            error(messages::kSubscriptionLineMissing))
      << "nothing stored; the account list is never consulted";

  Json no_id = f.line("x"), empty_id = f.line(""), number_id = f.line("x");
  no_id.erase("id");
  number_id["id"] = 42;
  const Json s1 = f.line("s1"), s2 = f.line("s2");
  const Json stored = Json::array({s1, no_id, s2, empty_id, number_id});
  ASSERT_TRUE(subscriptions::save_subscription(f.paths, "https://sub.example/x", stored, std::nullopt, std::nullopt));

  EXPECT_EQ(outcome(resolve_node(f.paths, "direct:s2", std::nullopt, Json::array())), answer(s2)) << "no token needed";
  EXPECT_EQ(outcome(resolve_node(f.paths, "direct:", std::nullopt, Json::array())), answer(no_id))
      << "the first line without a text id";
  EXPECT_EQ(outcome(resolve_node(f.paths, "direct:s3", "t", Json::array({f.line("s3")}))),
            error(messages::kSubscriptionLineMissing));
  EXPECT_EQ(outcome(resolve_node(f.paths, "direct:S1", "t", Json::array())), error(messages::kSubscriptionLineMissing));
}

// ---- connect --------------------------------------------------------------------------------

TEST(Connect, StartsTheCoreInTheDataFolderAndRecordsIt) {
  Fixture f;
  const Json nodes = Json::array({f.line("a"), f.line("b")});
  ASSERT_EQ(outcome(connect(f.paths, f.settings, f.state, f.account_request("a", nodes), f.timing)), kConnected);

  const std::optional<int> pid = f.recorded_core();
  ASSERT_TRUE(pid);
  EXPECT_EQ(running_cores(), std::vector<int>{*pid});
  EXPECT_EQ(f.active_node(), "a");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/cwd"), f.data());
  EXPECT_TRUE(fs::exists(f.data() / "cache.db")) << "the core's cache file lives in its working folder";
  EXPECT_THAT(read_file(f.data() / "sing-box.log"), HasSubstr("pellix-core stand-in started"));
  EXPECT_FALSE(fs::exists(f.data() / "connection.json"));
  EXPECT_EQ(f.check.requests(), 1) << "one public check";

  // The same line again answers at once, whatever smartSplit says.
  LineRequest again = f.account_request("a", nodes);
  again.smart_split = true;
  EXPECT_EQ(outcome(connect(f.paths, f.settings, f.state, again, f.timing)), kConnected);
  EXPECT_EQ(f.recorded_core(), pid);
  EXPECT_EQ(f.check.requests(), 1);
  EXPECT_FALSE(fs::exists(f.data() / "rules")) << "no rules refresh either";

  // Another line stops the old core first.
  ASSERT_EQ(outcome(connect(f.paths, f.settings, f.state, f.account_request("b", nodes), f.timing)), kConnected);
  const std::optional<int> second = f.recorded_core();
  ASSERT_TRUE(second);
  EXPECT_NE(second, pid);
  EXPECT_EQ(running_cores_settled({*second}), std::vector<int>{*second});
  EXPECT_EQ(f.active_node(), "b");
}

TEST(Connect, ASubscriptionLineWithSmartRouting) {
  Fixture f;
  Json no_id = f.line("x");
  no_id.erase("id");
  ASSERT_TRUE(subscriptions::save_subscription(f.paths, "https://sub.example/x", Json::array({f.line("s1"), no_id}),
                                               std::nullopt, std::nullopt));
  for (const char* id : {"direct:s1", "direct:"}) {
    LineRequest request{.node_id = id, .smart_split = true, .token = std::nullopt, .nodes = Json::array()};
    ASSERT_EQ(outcome(connect(f.paths, f.settings, f.state, request, f.timing)), kConnected) << id;
    EXPECT_EQ(f.active_node(), id);
    ASSERT_TRUE(f.recorded_core()) << id;
  }
  // The failed downloads left the shipped rule files installed, which the configuration used.
  EXPECT_TRUE(fs::exists(f.data() / "rules" / "chnroutes.txt"));
  const std::optional<int> last = f.recorded_pid();
  ASSERT_TRUE(last);
  EXPECT_EQ(running_cores_settled({*last}), std::vector<int>{*last});
}

// A poisoned lock stops both flows before anything starts.
TEST(Connect, APoisonedStateLockAnswersStateUnavailable) {
  for (const bool poison_node : {true, false}) {
    Fixture f;
    auto poison = [](auto&) { throw std::runtime_error("abandoned"); };
    if (poison_node) {
      ASSERT_FALSE(f.state.active_node.with(poison));
    } else {
      ASSERT_FALSE(f.state.core_process.with(poison));
    }
    const LineRequest request = f.account_request("a", Json::array({f.line("a")}));
    EXPECT_EQ(outcome(connect(f.paths, f.settings, f.state, request, f.timing)), error(state_unavailable_error()));
    if (!poison_node) {
      EXPECT_EQ(outcome(probe_line(f.paths, f.settings, f.state, request, f.timing)), error(state_unavailable_error()));
    }
    EXPECT_EQ(running_cores(), std::vector<int>{});
    EXPECT_FALSE(fs::exists(f.data() / "sing-box.log"));
    EXPECT_EQ(f.check.requests(), 0);
  }
  EXPECT_EQ(state_unavailable_error(), "连接状态不可用。");
}

// A recorded core that died since is dropped; the recorded id still makes connect disconnect,
// and a line that then fails to resolve leaves the user with nothing.
TEST(Connect, AFailureAfterTheOldCoreIsStoppedLeavesNothing) {
  Fixture f;
  const Json nodes = Json::array({f.line("a")});
  ASSERT_EQ(outcome(connect(f.paths, f.settings, f.state, f.account_request("a", nodes), f.timing)), kConnected);
  write_file(f.data() / "connection.json", "left by an old run");
  LineRequest no_token = f.account_request("b", nodes);
  no_token.token = "";
  EXPECT_EQ(outcome(connect(f.paths, f.settings, f.state, no_token, f.timing)), error(messages::kSessionExpired));
  EXPECT_EQ(f.recorded_core(), std::nullopt);
  EXPECT_EQ(f.active_node(), std::nullopt);
  EXPECT_EQ(running_cores_settled(), std::vector<int>{});
  EXPECT_FALSE(fs::exists(f.data() / "connection.json")) << "the disconnect removed it";
}

// Each step that fails gives its own text, and leaves neither connection.json nor a core.
TEST(Connect, EachFailingStepGivesItsTextAndLeavesNothing) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, Json& line)> arrange;
    std::function<std::string(Fixture&)> expected;
    std::optional<std::string> check_stderr = std::nullopt;
    int check_requests = 0;
  };
  const Case cases[] = {
      {"a line without its proxy outbound, after an old line",
       [](Fixture& f, Json& line) {
         line["proxyTag"] = "elsewhere";
         ASSERT_TRUE(f.state.active_node.with([](std::optional<std::string>& node) { node = "old"; }));
       },
       [](Fixture&) { return text(engine::messages::kNoProxyOutbound); }},
      {"the firewall tool fails", [](Fixture& f, Json&) { f.fake_firewall("echo 'rule refused' >&2; exit 1"); },
       [](Fixture&) {
         return text(core::messages::kFirewallRulePrefix) + kStandinCore.string() +
                text(core::messages::kFirewallRuleMiddle) + "rule refused";
       }},
      {"the check fails with a reason", [](Fixture&, Json&) {},
       [](Fixture&) { return std::string("outbound[proxy]: bad uuid"); }, "  outbound[proxy]: bad uuid\n"},
      {"the check fails with white space only", [](Fixture&, Json&) {},
       [](Fixture&) { return text(core::messages::kCheckFailed); }, " \n\t "},
      {"the public check fails", [](Fixture& f, Json&) { f.check_status = 503; },
       [](Fixture& f) {
         const std::string one = f.check.url("/generate_204") + " 返回 HTTP 503 Service Unavailable";
         return text(messages::kTunnelCheckFailed) + one + "；" + one + "；" + one;
       },
       std::nullopt, 3},
  };
  for (const Case& c : cases) {
    Fixture f;
    ScopedEnv check_fault("CORE_STANDIN_CHECK_STDERR", c.check_stderr);
    Json line = f.line("a");
    c.arrange(f, line);
    EXPECT_EQ(outcome(connect(f.paths, f.settings, f.state, f.account_request("a", Json::array({line})), f.timing)),
              error(c.expected(f)))
        << c.name;
    EXPECT_FALSE(fs::exists(f.data() / "connection.json")) << c.name;
    EXPECT_EQ(f.recorded_core(), std::nullopt) << c.name;
    EXPECT_EQ(f.active_node(), std::nullopt) << c.name;
    EXPECT_EQ(running_cores_settled(), std::vector<int>{}) << c.name;
    EXPECT_EQ(f.check.requests(), c.check_requests) << c.name;
  }
}

// A core that ends during its start is explained from the last 8 lines of its log. These run
// with the real wait, so that a slow machine still sees the core end within it.
TEST(Connect, ACoreThatEndsDuringItsStartIsExplainedFromItsLog) {
  const std::string filler = "INFO line\nINFO line\nINFO line\nINFO line\nINFO line\nINFO line\nINFO line\nINFO line\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string expected;
  };
  const Case cases[] = {
      {"no cache file", {{"CORE_STANDIN_NO_CACHE", "1"}}, text(messages::kCacheFileFailed)},
      {"access denied",
       {{"CORE_STANDIN_EXIT_LOG", "FATAL start service: open tun: Access is denied."}},
       text(messages::kAccessDenied)},
      {"access denied, lower case",
       {{"CORE_STANDIN_EXIT_LOG", "FATAL configure tun: access is denied"}},
       text(messages::kAccessDenied)},
      {"both: the cache file wins",
       {{"CORE_STANDIN_EXIT_LOG", "ERROR Access is denied\nFATAL initialize cache-file: timeout"}},
       text(messages::kCacheFileFailed)},
      {"neither, exit status 1",
       {{"CORE_STANDIN_EXIT_LOG", "FATAL something else"}},
       text(messages::kCoreExitPrefix) + "1" + text(messages::kExitSuffix)},
      {"access denied before the last 8 lines",
       {{"CORE_STANDIN_EXIT_LOG", "FATAL Access is denied\n" + filler}, {"CORE_STANDIN_EXIT_STATUS", "23"}},
       text(messages::kCoreExitPrefix) + "23" + text(messages::kExitSuffix)},
      {"killed",
       {{"CORE_STANDIN_EXIT_SIGNAL", "9"}},
       text(messages::kCoreExitPrefix) + "137" + text(messages::kExitSuffix)},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.timing.core_start_wait = Timing{}.core_start_wait;
    ScopedEnv exit_after("CORE_STANDIN_EXIT_AFTER_MS", "0");
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    EXPECT_EQ(
        outcome(connect(f.paths, f.settings, f.state, f.account_request("a", Json::array({f.line("a")})), f.timing)),
        error(c.expected))
        << c.name;
    EXPECT_FALSE(fs::exists(f.data() / "connection.json")) << c.name;
    EXPECT_EQ(f.recorded_core(), std::nullopt) << c.name;
    EXPECT_EQ(f.active_node(), std::nullopt) << c.name;
    EXPECT_EQ(running_cores_settled(), std::vector<int>{}) << c.name;
    EXPECT_EQ(f.check.requests(), 0) << c.name;
  }
}

// Two connects started together, for the same line or two different ones: when both are done,
// exactly one core runs, and it is the one DesktopState records. The rounds are split over
// several tests, which the suite runs side by side.
void two_connects_at_once(int rounds) {
  Fixture f;
  // Long enough for a core to read connection.json on a loaded machine before it is deleted.
  f.timing.core_start_wait = 400ms;
  const Json nodes = Json::array({f.line("a"), f.line("b")});
  for (int round = 0; round < rounds; ++round) {
    const bool same = round % 2 == 0;
    std::barrier start(2);
    auto run = [&](const char* id) {
      start.arrive_and_wait();
      return connect(f.paths, f.settings, f.state, f.account_request(id, nodes), f.timing);
    };
    auto first = std::async(std::launch::async, run, "a");
    auto second = std::async(std::launch::async, run, same ? "a" : "b");
    ASSERT_EQ(outcome(first.get()), kConnected) << round;
    ASSERT_EQ(outcome(second.get()), kConnected) << round;
    const std::optional<int> recorded = f.recorded_pid();
    ASSERT_TRUE(recorded) << round;
    ASSERT_EQ(running_cores_settled({*recorded}), std::vector<int>{*recorded})
        << round << ", the recorded core's log: " << read_file(f.data() / "sing-box.log");
    const std::optional<std::string> node = f.active_node();
    ASSERT_TRUE(node == "a" || node == "b") << round;
    ASSERT_TRUE(core::disconnect_core(f.paths, f.state)) << round;
    ASSERT_EQ(running_cores_settled(), std::vector<int>{}) << round;
  }
}

TEST(Connect, TwoConnectsAtOnceLeaveExactlyOneRecordedCore1) { two_connects_at_once(50); }
TEST(Connect, TwoConnectsAtOnceLeaveExactlyOneRecordedCore2) { two_connects_at_once(50); }
TEST(Connect, TwoConnectsAtOnceLeaveExactlyOneRecordedCore3) { two_connects_at_once(50); }
TEST(Connect, TwoConnectsAtOnceLeaveExactlyOneRecordedCore4) { two_connects_at_once(50); }

// The user (or the exit hook) disconnects while the new core is in its start wait: the
// disconnect wins and nothing keeps running.
TEST(Connect, ADisconnectDuringTheStartWaitWins) {
  Fixture f;
  f.timing.core_start_wait = 1500ms;
  auto connecting = std::async(std::launch::async, [&] {
    return connect(f.paths, f.settings, f.state, f.account_request("a", Json::array({f.line("a")})), f.timing);
  });
  // The core has started once its log holds its first line.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (read_file(f.data() / "sing-box.log").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(running_cores().size(), 1u);
  ASSERT_TRUE(core::disconnect_core(f.paths, f.state));
  EXPECT_EQ(outcome(connecting.get()), error(messages::kConnectCancelled));
  EXPECT_EQ(f.recorded_core(), std::nullopt);
  EXPECT_EQ(f.active_node(), std::nullopt);
  EXPECT_EQ(running_cores_settled(), std::vector<int>{});
  EXPECT_FALSE(fs::exists(f.data() / "connection.json"));
}

// A recorded core that has died since is dropped, and the recorded id still makes connect run
// disconnect_core: the active line is forgotten and connection.json goes, even when the new line
// then fails.
TEST(Connect, ARecordedCoreThatDiedIsDroppedAndDisconnectStillRuns) {
  Fixture f;
  f.timing.core_start_wait = kLoadedStartWait;
  const Json nodes = Json::array({f.line("a")});
  ASSERT_EQ(outcome(connect(f.paths, f.settings, f.state, f.account_request("a", nodes), f.timing)), kConnected);
  const std::optional<int> pid = f.recorded_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([] { return running_cores().empty(); })) << "ended, still recorded (unreaped)";
  ASSERT_EQ(f.recorded_pid(), pid);
  write_file(f.data() / "connection.json", "left by an old run");

  LineRequest no_token = f.account_request("a", nodes);
  no_token.token = std::nullopt;
  EXPECT_EQ(outcome(connect(f.paths, f.settings, f.state, no_token, f.timing)), error(messages::kSessionExpired))
      << "the same id again: the dead core does not count as serving it";
  EXPECT_EQ(f.recorded_pid(), std::nullopt);
  EXPECT_EQ(f.active_node(), std::nullopt);
  EXPECT_FALSE(fs::exists(f.data() / "connection.json"));
}

// The rows of a poisoned lock once the core has started: the core_process lock when the core is
// to be recorded (the core is stopped), the active_node lock when the line is (the core stays
// recorded). connection.json goes in both.
TEST(Connect, APoisonedLockWhenTheCoreIsRecordedAnswersStateUnavailable) {
  for (const bool poison_core : {true, false}) {
    const char* name = poison_core ? "core_process" : "active_node";
    Fixture f;
    f.timing.core_start_wait = kLoadedStartWait;
    auto poison = [](auto&) { throw std::runtime_error("abandoned"); };
    // The public check runs between the start and the recording, with no lock held.
    f.during_check = [&] {
      if (poison_core) (void)f.state.core_process.with(poison);
      else (void)f.state.active_node.with(poison);
    };
    EXPECT_EQ(
        outcome(connect(f.paths, f.settings, f.state, f.account_request("a", Json::array({f.line("a")})), f.timing)),
        error(state_unavailable_error()))
        << name;
    EXPECT_FALSE(fs::exists(f.data() / "connection.json")) << name;
    if (poison_core) {
      EXPECT_EQ(running_cores_settled(), std::vector<int>{}) << name << ": stopped, never recorded";
      EXPECT_EQ(f.active_node(), std::nullopt) << name;
    } else {
      const std::optional<int> recorded = f.recorded_core();
      ASSERT_TRUE(recorded) << name;
      EXPECT_EQ(running_cores(), std::vector<int>{*recorded}) << name << ": the core stays recorded";
    }
  }
}

// A disconnect cancels a connect at whatever it waits for: a firewall tool or a configuration
// check that never returns (each ended), the start wait, the public check. The core is stopped
// at once, nothing stays behind, and the next connect goes through.
TEST(Connect, ADisconnectCancelsAConnectAtEveryStage) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    // What shows that the connect has reached the stage.
    std::function<bool(Fixture&)> reached;
  };
  const auto marker = [](Fixture& f) { return f.home.path() / "stage-reached"; };
  const Case cases[] = {
      {"a firewall tool that never returns",
       [&](Fixture& f) { f.fake_firewall("/usr/bin/touch '" + marker(f).string() + "'\nexec /bin/sleep 600\n"); },
       [&](Fixture& f) { return fs::exists(marker(f)); }},
      {"a check that never returns",
       [&](Fixture& f) {
         f.fake_core("if [ \"$1\" = check ]; then /usr/bin/touch '" + marker(f).string() +
                     "'; /bin/sleep 600; fi\nexec '" + kStandinCore.string() + "' \"$@\"\n");
       },
       [&](Fixture& f) { return fs::exists(marker(f)); }},
      {"the start wait", [](Fixture& f) { f.timing.core_start_wait = 60s; },
       [](Fixture& f) { return !read_file(f.data() / "sing-box.log").empty(); }},
      {"the public check",
       [](Fixture& f) {
         f.check_delay_ms = 3000;
         f.during_check = [&f] { write_file(f.home.path() / "checking", ""); };
       },
       [](Fixture& f) { return fs::exists(f.home.path() / "checking"); }},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.timing.core_start_wait = kLoadedStartWait;
    c.arrange(f);
    const LineRequest request = f.account_request("a", Json::array({f.line("a")}));
    auto connecting =
        std::async(std::launch::async, [&] { return connect(f.paths, f.settings, f.state, request, f.timing); });
    ASSERT_TRUE(eventually([&] { return c.reached(f); })) << c.name;
    ASSERT_FALSE(running_children().empty()) << c.name;
    ASSERT_TRUE(core::disconnect_core(f.paths, f.state)) << c.name;
    // Ended by the disconnect itself, before the connect answers.
    EXPECT_TRUE(eventually([] { return running_children().empty(); })) << c.name;
    EXPECT_EQ(outcome(connecting.get()), error(messages::kConnectCancelled)) << c.name;
    EXPECT_EQ(f.recorded_core(), std::nullopt) << c.name;
    EXPECT_EQ(f.active_node(), std::nullopt) << c.name;
    EXPECT_FALSE(fs::exists(f.data() / "connection.json")) << c.name;

    f.real_firewall();
    f.core_env.set(kStandinCore.string());
    f.timing.core_start_wait = kLoadedStartWait;
    f.check_delay_ms = 0;
    EXPECT_EQ(outcome(connect(f.paths, f.settings, f.state, request, f.timing)), kConnected) << c.name << ", then";
  }
}

// A disconnect also cancels a connect that has been asked for but waits for its turn behind an
// earlier one (the page asked twice, or a hung check holds the turn): once the turn comes, that
// connect starts nothing. A connect asked for after the disconnect goes through.
TEST(Connect, ADisconnectCancelsAConnectWaitingForItsTurn) {
  Fixture f;
  f.timing.core_start_wait = kLoadedStartWait;
  const fs::path marker = f.home.path() / "stage-reached";
  // The first check never returns; every later one is the stand-in's.
  f.fake_core("if [ \"$1\" = check ] && [ ! -e '" + marker.string() + "' ]; then /usr/bin/touch '" + marker.string() +
              "'; exec /bin/sleep 600; fi\nexec '" + kStandinCore.string() + "' \"$@\"\n");
  const LineRequest request = f.account_request("a", Json::array({f.line("a")}));
  auto first = std::async(std::launch::async, [&] { return connect(f.paths, f.settings, f.state, request, f.timing); });
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
  std::atomic<bool> asked = false;
  auto second = std::async(std::launch::async, [&] {
    asked = true;
    return connect(f.paths, f.settings, f.state, request, f.timing);
  });
  ASSERT_TRUE(eventually([&] { return asked.load(); }));
  std::this_thread::sleep_for(200ms);  // the second connect is waiting for the turn

  ASSERT_TRUE(core::disconnect_core(f.paths, f.state));
  EXPECT_EQ(outcome(first.get()), error(messages::kConnectCancelled));
  EXPECT_EQ(outcome(second.get()), error(messages::kConnectCancelled));
  EXPECT_TRUE(eventually([] { return running_children().empty(); }));
  EXPECT_EQ(f.recorded_core(), std::nullopt);
  EXPECT_EQ(f.active_node(), std::nullopt);
  EXPECT_EQ(f.check.requests(), 0) << "the second connect started no core";

  EXPECT_EQ(outcome(connect(f.paths, f.settings, f.state, request, f.timing)), kConnected) << "asked for afterwards";
  ASSERT_TRUE(core::disconnect_core(f.paths, f.state));
}

// A rule source that accepts each connection and then says nothing, reading nothing: the transfer
// waits for its time limit. Counts the connections it took.
class SilentSource {
 public:
  SilentSource() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("the silent rule source cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;  // shut down
        std::lock_guard lock(mutex_);
        held_.push_back(connection);
      }
    });
  }
  ~SilentSource() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (const int connection : held_) ::close(connection);
  }
  SilentSource(const SilentSource&) = delete;
  SilentSource& operator=(const SilentSource&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::size_t accepted() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> held_;
};

// With smart routing a connect refreshes the rule files first, holding its turn. A disconnect
// ends that refresh's transfer: the connect answers cancelled and a connect asked for after the
// disconnect gets its turn, long before the download's own time limit (30 s a source) is up.
TEST(Connect, ADisconnectEndsTheRuleDownloadOfAConnect) {
  Fixture f;
  f.timing.core_start_wait = kLoadedStartWait;
  SilentSource silent;
  f.settings.geosite_primary_url = silent.url("/geosite-cn.srs");
  f.settings.geosite_fallback_url = silent.url("/fallback/geosite-cn.srs");
  f.settings.chnroutes_primary_url = silent.url("/chnroutes.txt");
  f.settings.chnroutes_fallback_url = silent.url("/fallback/chnroutes.txt");
  LineRequest request = f.account_request("a", Json::array({f.line("a")}));
  request.smart_split = true;
  auto first = std::async(std::launch::async, [&] { return connect(f.paths, f.settings, f.state, request, f.timing); });
  ASSERT_TRUE(eventually([&] { return silent.accepted() > 0; })) << "the connect asked no rule source";

  ASSERT_TRUE(core::disconnect_core(f.paths, f.state));
  const LineRequest next = f.account_request("b", Json::array({f.line("b")}));
  auto second = std::async(std::launch::async, [&] { return connect(f.paths, f.settings, f.state, next, f.timing); });
  ASSERT_EQ(first.wait_for(15s), std::future_status::ready) << "the connect waited for its rule download";
  EXPECT_EQ(outcome(first.get()), error(messages::kConnectCancelled));
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready) << "the next connect waited for the turn";
  EXPECT_EQ(outcome(second.get()), kConnected);
  EXPECT_EQ(f.active_node(), "b");
  EXPECT_EQ(silent.accepted(), 1u) << "the cancelled refresh went on to another source";
  ASSERT_TRUE(core::disconnect_core(f.paths, f.state));
}

// A helper the core starts (a Shadowsocks plugin, say) ends with the core: on a disconnect of
// the running core or of one in its start wait, and at the program's end while the connect runs
// its public check, before the end returns (the process goes right after it). The helper here is
// a shell's background job, which no parent-death signal reaches: only the core's process group.
TEST(Connect, AHelperOfTheCoreEndsWithIt) {
  enum class When { running, start_wait, program_end };
  const struct {
    const char* name;
    When when;
  } cases[] = {
      {"a disconnect of the running core", When::running},
      {"a disconnect during the start wait", When::start_wait},
      {"the program's end during the public check", When::program_end},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.timing.core_start_wait = c.when == When::start_wait ? 60s : kLoadedStartWait;
    if (c.when == When::program_end) {
      f.check_delay_ms = 2000;
      f.during_check = [&f] { write_file(f.home.path() / "checking", ""); };
    }
    const std::string helper_arg = "6" + std::to_string(::getpid() % 100000);
    f.fake_core("if [ \"$1\" = run ]; then /bin/sleep " + helper_arg + " & fi\nexec '" + kStandinCore.string() +
                "' \"$@\"\n");
    const auto helpers = [&] {
      return live_processes([&](const LiveProcess& p) {
        return read_proc(p.dir / "cmdline") == "/bin/sleep" + std::string(1, '\0') + helper_arg + std::string(1, '\0');
      });
    };
    const LineRequest request = f.account_request("a", Json::array({f.line("a")}));
    auto connecting =
        std::async(std::launch::async, [&] { return connect(f.paths, f.settings, f.state, request, f.timing); });
    ASSERT_TRUE(eventually([&] { return !helpers().empty(); })) << c.name;
    switch (c.when) {
      case When::running:
        ASSERT_EQ(outcome(connecting.get()), kConnected);
        ASSERT_TRUE(core::disconnect_core(f.paths, f.state));
        EXPECT_TRUE(eventually([&] { return helpers().empty(); })) << c.name << ": the helper outlived the core";
        break;
      case When::start_wait:
        ASSERT_TRUE(core::disconnect_core(f.paths, f.state));
        EXPECT_TRUE(eventually([&] { return helpers().empty(); })) << c.name << ": the helper outlived the core";
        EXPECT_EQ(outcome(connecting.get()), error(messages::kConnectCancelled));
        break;
      case When::program_end:
        ASSERT_TRUE(eventually([&] { return fs::exists(f.home.path() / "checking"); }));
        f.state.flights.end_all(10s);
        EXPECT_EQ(helpers(), std::vector<int>{}) << c.name << ": the helper outlived the end";
        EXPECT_EQ(outcome(connecting.get()), error(messages::kConnectCancelled));
        break;
    }
    for (int pid : helpers()) ::kill(pid, SIGKILL);
  }
}

// The program's end (the exit hook's steps) while a connect starts its core and a line test
// waits for its answer: both cores end, both configuration files go, and neither flow records
// anything afterwards.
TEST(Connect, TheProgramsEndStopsAStartingConnectAndARunningLineTest) {
  Fixture f;
  f.timing.core_start_wait = 60s;
  // Time for the probe core to open its port beside the other core on a loaded machine.
  f.timing.probe_start_wait = 2s;
  f.check_delay_ms = 3000;
  f.during_check = [&f] { write_file(f.home.path() / "checking", ""); };
  const LineRequest request = f.account_request("a", Json::array({f.line("a")}));
  auto connecting =
      std::async(std::launch::async, [&] { return connect(f.paths, f.settings, f.state, request, f.timing); });
  ASSERT_TRUE(eventually([&] { return !read_file(f.data() / "sing-box.log").empty(); }));
  auto testing =
      std::async(std::launch::async, [&] { return probe_line(f.paths, f.settings, f.state, request, f.timing); });
  ASSERT_TRUE(eventually([&] { return fs::exists(f.home.path() / "checking"); })) << "the probe's request is under way";
  ASSERT_EQ(running_cores().size(), 2u);
  ASSERT_TRUE(fs::exists(f.data() / "probe.json"));

  f.state.flights.end_all(3s);
  EXPECT_FALSE(fs::exists(f.data() / "probe.json")) << "removed by the end itself";
  EXPECT_FALSE(fs::exists(f.data() / "connection.json"));
  EXPECT_EQ(running_cores_settled(), std::vector<int>{});
  ASSERT_TRUE(core::disconnect_core(f.paths, f.state));
  EXPECT_FALSE(outcome(connecting.get()).starts_with("answer")) << "cancelled";
  (void)testing.get();
  EXPECT_EQ(f.recorded_pid(), std::nullopt);
  EXPECT_EQ(f.active_node(), std::nullopt);
  EXPECT_EQ(running_cores_settled(), std::vector<int>{});
}

// The configuration files hold the line's credentials and the logs its destinations: each is
// this user's alone, also where an older build left a log readable by everyone. So is the cache
// file the core makes in the data folder, under a mask that would let everyone read it (the
// stand-in creates it as a core that knows nothing of this would: mode 0644).
TEST(Connect, TheFilesOfAConnectAndALineTestAreThisUsersAlone) {
  const mode_t umask_before = ::umask(022);
  Fixture f;
  f.timing.core_start_wait = kLoadedStartWait;
  f.timing.probe_start_wait = 2s;  // a loaded machine's probe core still opens its port in time
  std::map<std::string, fs::perms> seen;
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  // Both configuration files exist while the public check or the probe's request runs.
  f.during_check = [&] {
    for (const char* name : {"connection.json", "probe.json"}) {
      if (fs::exists(f.data() / name)) seen[name] = mode(f.data() / name);
    }
  };
  for (const char* log : {"sing-box.log", "probe.log"}) {
    write_file(f.data() / log, "an older run's log\n");
    fs::permissions(f.data() / log, fs::perms(0644));
  }
  const LineRequest request = f.account_request("a", Json::array({f.line("a")}));
  const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
  ASSERT_EQ(outcome(connect(f.paths, f.settings, f.state, request, f.timing)), kConnected);
  ASSERT_TRUE(core::disconnect_core(f.paths, f.state));
  EXPECT_EQ(mode(f.data() / "cache.db"), owner_only) << "made by the core";
  fs::permissions(f.data() / "cache.db", fs::perms(0644));  // as an older build left it
  auto tested = probe_line(f.paths, f.settings, f.state, request, f.timing);
  ASSERT_TRUE(tested) << tested.error();
  ::umask(umask_before);

  EXPECT_EQ(seen, (std::map<std::string, fs::perms>{{"connection.json", owner_only}, {"probe.json", owner_only}}));
  EXPECT_EQ(mode(f.data() / "sing-box.log"), owner_only);
  EXPECT_EQ(mode(f.data() / "probe.log"), owner_only);
  EXPECT_EQ(mode(f.data() / "cache.db"), owner_only) << "an older one narrowed";
  for (const fs::directory_entry& entry : fs::directory_iterator(f.data())) {
    EXPECT_EQ(mode(entry.path()) & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << entry.path();
  }
}

}  // namespace
}  // namespace pellix::engine::connect
