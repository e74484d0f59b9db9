// The program killed while a flow is under way: nothing it started may keep running. A host of
// the engine is held at each stage and killed outright (SIGKILL: no clean-up of its own runs).
#include <gtest/gtest.h>
#include <signal.h>

#include <random>

#include "engine/connect/test_fixture.h"
#include "platform/process/process.h"

namespace pellix::engine::connect {
namespace {

using namespace testing;

// Every live process whose environment carries `entry` ("NAME=value"): the host's descendants
// inherit it, wherever they were re-parented.
std::vector<int> processes_with(const std::string& entry) {
  const std::string wanted = std::string("\0", 1) + entry + std::string("\0", 1);
  return live_processes([&](const LiveProcess& p) {
    return (std::string("\0", 1) + read_proc(p.dir / "environ")).find(wanted) != std::string::npos;
  });
}

TEST(KilledHost, NothingItStartedKeepsRunning) {
  struct Case {
    const char* stage;
    // What shows, from outside, that the host has reached the stage.
    std::function<bool(const fs::path& home, const fs::path& data)> reached;
  };
  const auto marker = [](const fs::path& home, const fs::path&) { return fs::exists(home / "stage-reached"); };
  const auto log_written = [](const char* log) {
    return [log](const fs::path&, const fs::path& data) { return !read_file(data / log).empty(); };
  };
  const Case cases[] = {
      {"firewall", marker},      {"check", marker},     {"start-wait", log_written("sing-box.log")},
      {"public-check", marker},  {"connected", marker}, {"probe-start", log_written("probe.log")},
      {"probe-request", marker},
  };
  std::mt19937_64 random(std::random_device{}());
  for (const Case& c : cases) {
    const test_support::TempDir dir("pellix-host");
    const fs::path home_file = dir.path() / "home";
    const std::string entry = "PELLIX_HOST_MARK=" + std::to_string(random());
    platform::Command command{.program = PELLIX_CONNECT_HOST, .args = {c.stage, home_file.string()}};
    command.env = {{"PELLIX_HOST_MARK", entry.substr(entry.find('=') + 1)}};
    command.standard_error = platform::Stdio::null();
    auto host = platform::spawn(std::move(command));
    ASSERT_TRUE(host) << host.error();
    ASSERT_TRUE(eventually([&] { return fs::exists(home_file); })) << c.stage;
    const fs::path home = read_file(home_file);
    const fs::path data = home / "data" / "com.example.pellix-connect";
    const bool at_stage = eventually([&] { return c.reached(home, data); }, 20s);
    EXPECT_TRUE(at_stage) << c.stage;
    // A child in the middle of its exec has no environment to read for a moment: look again.
    EXPECT_TRUE(eventually([&] { return processes_with(entry).size() >= 2; }))
        << c.stage << ": the host and what it started";

    ASSERT_TRUE(host->terminate_and_wait()) << c.stage;
    EXPECT_TRUE(eventually([&] { return processes_with(entry).empty(); })) << c.stage;
    for (int pid : processes_with(entry)) ::kill(pid, SIGKILL);  // a failed case leaves nothing either
    std::error_code ec;
    fs::remove_all(home, ec);
  }
}

}  // namespace
}  // namespace pellix::engine::connect
