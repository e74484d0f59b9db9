#include "engine/core/process_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/core/messages.h"
#include "engine/core/test_helpers.h"
#include "state/messages.h"

namespace pellix::engine::core {
namespace {

using namespace testing;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Whether a process with this id exists at all (a zombie counts).
bool process_exists(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// ---- singbox_check ------------------------------------------------------------------------------

TEST(SingboxCheck, AnswersFromTheCoresStatusAndErrorOutput) {
  TempDir dir;
  const fs::path valid = write_config(dir.path() / "valid.json", tun_config());
  const std::string wide = repeat("错", 300);
  struct Case {
    const char* name;
    std::optional<std::string> check_stderr;
    std::optional<std::string> error;  // nullopt: success
  };
  const Case cases[] = {
      {"valid", std::nullopt, std::nullopt},
      {"300 characters are cut to 220", " \n" + wide + "\r\n", repeat("错", 220)},
      {"white space only", " \t\r\n\u3000 ", std::string(messages::kCheckFailed)},
      {"empty", "", std::string(messages::kCheckFailed)},
      {"ill-formed UTF-8 is replaced", "bad \xFF\xFE end", "bad \uFFFD\uFFFD end"},
  };
  for (const Case& c : cases) {
    ScopedEnv fault("CORE_STANDIN_CHECK_STDERR", c.check_stderr);
    Status checked = singbox_check(kStandinCore, valid);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), *c.error) << c.name;
    }
  }
}

TEST(SingboxCheck, TheCoreRejectsAMissingRuleSetFileWithItsReason) {
  TempDir dir;
  Json config = tun_config();
  const fs::path missing = dir.path() / "rules" / "geosite-cn.srs";
  config["route"]["rule_set"] = Json::array(
      {Json::object({{"format", "binary"}, {"path", missing.string()}, {"tag", "geosite-cn"}, {"type", "local"}})});
  config["route"]["rules"].insert(
      config["route"]["rules"].begin(),
      Json::object({{"action", "route"}, {"outbound", "direct"}, {"rule_set", Json::array({"geosite-cn"})}}));
  const fs::path path = write_config(dir.path() / "smart.json", config);
  Status checked = singbox_check(kStandinCore, path);
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error(), HasSubstr(missing.string()));

  // The same file in the binary rule-set form passes; any other bytes do not.
  write_file(missing, std::string("SRS\x01", 4) + std::string(2048, 'z'));
  Status binary = singbox_check(kStandinCore, path);
  EXPECT_TRUE(binary) << binary.error();
  write_file(missing, std::string(2048, 'z'));
  EXPECT_FALSE(singbox_check(kStandinCore, path));
}

TEST(SingboxCheck, ACoreThatCannotStartGivesTheSystemsText) {
  TempDir dir;
  Status checked = singbox_check(dir.path() / "no-core", dir.path() / "c.json");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "No such file or directory");
}

// ---- ensure_firewall_block ----------------------------------------------------------------------

// The firewall tool found through PATH, its state in a private folder, and a core file.
struct Firewall {
  Home home;
  fs::path tools = home.home.path() / "tools";
  ScopedEnv path_env{"PATH"};
  ScopedEnv state_env{"XDG_STATE_HOME", (home.home.path() / "state").string()};
  fs::path core = home.home.path() / "core" / "sing-box";

  Firewall() {
    fs::create_directories(tools);
    fs::create_symlink(kStandinFirewall, tools / kStandinFirewall.filename());
    path_env.set(tools.string());
    write_file(core, "core");
  }
  Json rules() const { return Json::parse(read_file(home.home.path() / "state" / "pellix-firewall" / "rules.json")); }
  // Replaces the tool by a script standing for a PowerShell run that fails its own way.
  void fake_tool(const std::string& script) {
    const fs::path tool = tools / kStandinFirewall.filename();
    fs::remove(tool);
    write_file(tool, "#!/bin/sh\n" + script);
    fs::permissions(tool, fs::perms::owner_all);
  }
};

TEST(FirewallBlock, RenewingReplacesTheRuleAndKeepsOthers) {
  Firewall f;
  const fs::path store = f.home.home.path() / "state" / "pellix-firewall" / "rules.json";
  write_file(store, R"([{"displayName": "Someone else's rule", "program": "/usr/bin/other"},
                        {"displayName": "Kelo-sing-box-inbound-block", "program": "/old/sing-box"}])");
  ASSERT_TRUE(ensure_firewall_block(f.core));
  ASSERT_TRUE(ensure_firewall_block(f.core));
  const Json rules = f.rules();
  ASSERT_EQ(rules.size(), 2u) << rules.dump();
  EXPECT_EQ(rules[0]["displayName"], "Someone else's rule");
  EXPECT_EQ(rules[1], Json({{"action", "Block"},
                            {"direction", "Inbound"},
                            {"displayName", "Kelo-sing-box-inbound-block"},
                            {"enabled", true},
                            {"profile", "Any"},
                            {"program", f.core.string()}}));
}

// Changes this process's current folder for its lifetime.
struct ScopedCwd {
  fs::path old = fs::current_path();
  explicit ScopedCwd(const fs::path& dir) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old); }
};

TEST(FirewallBlock, ARelativePathIsTakenAgainstTheCurrentFolder) {
  Firewall f;
  ScopedCwd cwd(f.core.parent_path().parent_path());
  ASSERT_TRUE(ensure_firewall_block(fs::path("core") / "sing-box"));
  EXPECT_EQ(f.rules()[0]["program"], f.core.string());

  Status missing = ensure_firewall_block("sing-box");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            std::string(messages::kProgramNotFound) + (f.core.parent_path().parent_path() / "sing-box").string());
}

TEST(FirewallBlock, OnlyAnExistingFileIsAProgram) {
  Firewall f;
  for (const fs::path& path : {f.core.parent_path(), f.core.parent_path() / "absent"}) {
    Status blocked = ensure_firewall_block(path);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), std::string(messages::kProgramNotFound) + path.string());
  }
}

TEST(FirewallBlock, TheToolsFailureBecomesTheDetail) {
  const std::string prefix = std::string(messages::kFirewallRulePrefix);
  const std::string middle = std::string(messages::kFirewallRuleMiddle);
  struct Case {
    const char* name;
    std::string script;
    std::string detail;  // empty: the message without a detail
  };
  const Case cases[] = {
      {"error output wins", "echo out; echo '  the error line  ' >&2; exit 1", "the error line"},
      {"else the first non-blank output line", "printf '\\n  \\r\\n  first line \\r\\nsecond\\n'; exit 1",
       "first line"},
      {"neither", "exit 3", ""},
      {"cut to 220 characters", "printf '%0300d' 0 >&2; exit 1", std::string(220, '0')},
  };
  for (const Case& c : cases) {
    Firewall f;
    f.fake_tool(c.script);
    Status blocked = ensure_firewall_block(f.core);
    ASSERT_FALSE(blocked) << c.name;
    if (c.detail.empty()) {
      EXPECT_EQ(blocked.error(), std::string(messages::kFirewallRuleFailed)) << c.name;
    } else {
      EXPECT_EQ(blocked.error(), prefix + f.core.string() + middle + c.detail) << c.name;
    }
  }
}

TEST(FirewallBlock, TheStandInReportsInTheScriptsFormAndThePathOnlyTravelsInTheEnvironment) {
  Firewall f;
  // The tool's state folder cannot be made: the script's one error line.
  write_file(f.home.home.path() / "state", "not a folder");
  Status blocked = ensure_firewall_block(f.core);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error(),
              StartsWith(std::string(messages::kFirewallRulePrefix) + f.core.string() +
                         std::string(messages::kFirewallRuleMiddle) + "Windows Firewall setup failed ("));
  EXPECT_THAT(blocked.error(), ::testing::MatchesRegex(".*, HRESULT 0x[0-9A-F]{8}\\)"));

  // A path that would break out of a quoted script argument is only ever data.
  Firewall g;
  const fs::path odd = g.home.home.path() / "core" / "it's $(touch pwned) `x`; sing-box";
  write_file(odd, "core");
  ASSERT_TRUE(ensure_firewall_block(odd));
  EXPECT_EQ(g.rules()[0]["program"], odd.string());
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(FirewallBlock, NoToolGivesTheStartFailure) {
  Firewall f;
  fs::remove(f.tools / kStandinFirewall.filename());
  Status blocked = ensure_firewall_block(f.core);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), std::string(messages::kFirewallToolFailed) + "No such file or directory");
}

TEST(FirewallBlock, VerbatimPrefixesAreDropped) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(\\?\C:\Program Files\Pellix\sing-box.exe)", R"(C:\Program Files\Pellix\sing-box.exe)"},
      {R"(\\?\UNC\server\share\sing-box.exe)", R"(\\server\share\sing-box.exe)"},
      {R"(\\server\share\sing-box.exe)", R"(\\server\share\sing-box.exe)"},
      {R"(C:\sing-box.exe)", R"(C:\sing-box.exe)"},
      {"/opt/pellix/sing-box", "/opt/pellix/sing-box"},
      {R"(\\?\UNC)", "UNC"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(firewall_program_path(in), out) << in;
}

// ---- starting, stopping, disconnect_core --------------------------------------------------------

// A stand-in core started the way the program starts its VPN core.
platform::Child start_standin(const fs::path& data) {
  fs::create_directories(data);
  const fs::path config = write_config(data / "connection.json", tun_config());
  auto log = create_core_log(data / "sing-box.log");
  EXPECT_TRUE(log) << log.error();
  auto child = start_core(kStandinCore, config, data, std::move(*log));
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

// Waits up to 5 s for a file to hold `text`.
bool eventually_holds(const fs::path& file, std::string_view text) {
  for (int i = 0; i < 500; ++i) {
    if (read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(CoreProcess, StartsInTheDataFolderWithItsOutputInTheLog) {
  Home home;
  platform::Child child = start_standin(home.data());
  EXPECT_TRUE(eventually_holds(home.data() / "sing-box.log", "started"));
  EXPECT_TRUE(fs::exists(home.data() / "cache.db"));
  auto running = child.try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  stop_core(child);
  auto ended = child.try_wait();
  ASSERT_TRUE(ended && *ended);
}

// The start narrows a cache file an older build left readable, but a link planted at its name is
// not followed: the file it points to keeps its mode (the program may run with raised rights).
TEST(CoreProcess, TheCacheFileIsNarrowedButNeverThroughALink) {
  Home home;
  fs::create_directories(home.data());
  const fs::path victim = home.home.path() / "victim.txt";
  write_file(victim, "keep me");
  fs::permissions(victim, fs::perms(0644));
  fs::create_symlink(victim, home.data() / "cache.db");
  platform::Child child = start_standin(home.data());
  EXPECT_TRUE(eventually_holds(home.data() / "sing-box.log", "started"));
  stop_core(child);
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, fs::perms(0644));
}

TEST(CoreProcess, TheLogIsCreatedAnewAndNeverThroughALink) {
  Home home;
  fs::create_directories(home.data());
  const fs::path victim = home.home.path() / "victim.txt";
  write_file(victim, "keep me");
  fs::create_symlink(victim, home.data() / "sing-box.log");
  platform::Child child = start_standin(home.data());
  EXPECT_TRUE(eventually_holds(home.data() / "sing-box.log", "started"));
  stop_core(child);
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(home.data() / "sing-box.log"));
}

TEST(DisconnectCore, StopsTheRecordedCoreForgetsTheLineAndDeletesTheConfiguration) {
  Home home;
  state::DesktopState state;
  platform::Child child = start_standin(home.data());
  const int pid = child.pid();
  ASSERT_TRUE(state.core_process.with([&](std::optional<platform::Child>& slot) { slot = std::move(child); }));
  ASSERT_TRUE(state.active_node.with([](std::optional<std::string>& node) { node = "direct:line-1"; }));

  ASSERT_TRUE(disconnect_core(home.paths, state));
  EXPECT_FALSE(process_exists(pid)) << "stopped and reaped: no zombie left";
  EXPECT_FALSE(fs::exists(home.data() / "connection.json"));
  EXPECT_TRUE(*state.core_process.with([](std::optional<platform::Child>& slot) { return !slot; }));
  EXPECT_TRUE(*state.active_node.with([](std::optional<std::string>& node) { return !node; }));
}

TEST(DisconnectCore, WithNothingRecordedStillClearsTheLineAndTheFile) {
  Home home;
  state::DesktopState state;
  write_file(home.data() / "connection.json", "{}");
  ASSERT_TRUE(state.active_node.with([](std::optional<std::string>& node) { node = "acct-7"; }));
  ASSERT_TRUE(disconnect_core(home.paths, state));
  EXPECT_FALSE(fs::exists(home.data() / "connection.json"));
  EXPECT_TRUE(*state.active_node.with([](std::optional<std::string>& node) { return !node; }));
  // And again, with no file at all.
  EXPECT_TRUE(disconnect_core(home.paths, state));
}

TEST(DisconnectCore, FailuresAreTheStateOrTheDataFolder) {
  const std::string unavailable = state::messages::kStateUnavailable;
  {
    Home home;
    state::DesktopState state;
    (void)state.core_process.with([](std::optional<platform::Child>&) { throw std::runtime_error("abandoned"); });
    ASSERT_TRUE(state.active_node.with([](std::optional<std::string>& node) { node = "direct:a"; }));
    Status stopped = disconnect_core(home.paths, state);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), unavailable);
    EXPECT_EQ(**state.active_node.with([](std::optional<std::string>& node) { return node; }), "direct:a");
  }
  {
    Home home;
    state::DesktopState state;
    platform::Child child = start_standin(home.data());
    const int pid = child.pid();
    ASSERT_TRUE(state.core_process.with([&](std::optional<platform::Child>& slot) { slot = std::move(child); }));
    (void)state.active_node.with([](std::optional<std::string>&) { throw std::runtime_error("abandoned"); });
    Status stopped = disconnect_core(home.paths, state);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), unavailable);
    EXPECT_FALSE(process_exists(pid)) << "the core is stopped before the second lock fails";
  }
  {
    Home home;
    state::DesktopState state;
    ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    Status stopped = disconnect_core(home.paths, state);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "无法确定应用数据文件夹。");
  }
}

// ---- read_tail_lines ----------------------------------------------------------------------------

TEST(ReadTailLines, KeepsTheLastEightLines) {
  TempDir dir;
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb\nc", "a\nb\nc"},
      {"a\r\nb\r\nc\r\n", "a\nb\nc"},
      {ten, "line 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10"},
      {"only\n", "only"},
      {"\n\nx\n", "\n\nx"},
      {"", ""},
      {"fine\nbad \xC3\x28\n", ""},
  };
  for (const auto& [text, tail] : cases) {
    write_file(dir.path() / "log", text);
    EXPECT_EQ(read_tail_lines(dir.path() / "log"), tail) << text;
  }
  EXPECT_EQ(read_tail_lines(dir.path() / "missing.log"), "");
}

// A core that logged for weeks: the tail comes from the file's end, whatever lies before it (here
// 8 MiB that are not even UTF-8), and a last line longer than the read limit still ends whole
// characters.
TEST(ReadTailLines, ReadsTheTailFromTheEndOfAHugeLog) {
  TempDir dir;
  std::string lines;
  for (int i = 1; i <= 9; ++i) lines += "INFO line " + std::to_string(i) + "\r\n";
  write_file(dir.path() / "log", std::string(8 << 20, '\xFF') + lines);
  EXPECT_EQ(read_tail_lines(dir.path() / "log"),
            "INFO line 2\nINFO line 3\nINFO line 4\nINFO line 5\nINFO line 6\nINFO line 7\nINFO line 8\nINFO line 9");

  // One line of 3 MiB of "é" (two bytes each) after an odd byte: what is kept starts on a
  // character, not in the middle of one.
  write_file(
      dir.path() / "log", "x" + std::string() + [] {
        std::string text;
        for (int i = 0; i < (3 << 20) / 2; ++i) text += "\xC3\xA9";
        return text;
      }() + "\n");
  const std::string tail = read_tail_lines(dir.path() / "log");
  EXPECT_FALSE(tail.empty());
  EXPECT_LE(tail.size(), kTailReadLimit);
  EXPECT_TRUE(tail.starts_with("\xC3\xA9"));
}

}  // namespace
}  // namespace pellix::engine::core
