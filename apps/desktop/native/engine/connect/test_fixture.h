#pragma once
// Scaffolding of the connect and line-test suites: a private home with the application's paths,
// the stand-in core through KELO_SING_BOX_PATH, the stand-in firewall tool through PATH, a local
// public-check server, and a look at which core children of this process are still alive.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/connect/connect.h"
#include "platform/http/test_support.h"
#include "platform/json.h"
#include "settings.h"
#include "state/desktop_state.h"
#include "testing/test_support.h"

namespace pellix::engine::connect::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::write_file;

inline const fs::path kStandinCore = PELLIX_CORE_STANDIN;
inline const fs::path kStandinFirewall = PELLIX_FIREWALL_STANDIN;

// An account line whose proxy outbound "dials" 127.0.0.1:port (the stand-in's handshake).
inline Json account_line(const std::string& id, int port, std::optional<std::string> name = "线路 A") {
  Json line = {{"id", id},
               {"outbounds", Json::array({{{"server", "127.0.0.1"},
                                           {"server_port", static_cast<unsigned>(port)},
                                           {"tag", "proxy"},
                                           {"type", "vless"},
                                           {"uuid", "00000000-0000-4000-8000-000000000000"}}})},
               {"proxyTag", "proxy"},
               {"region", "HK"}};
  if (name) line["name"] = *name;
  return line;
}

// An outcome as one comparable text (the JSON answer and an error text do not compare directly).
inline std::string outcome(const Result<Json>& result) {
  return result ? "answer " + result->dump() : "error " + result.error();
}
inline std::string answer(const Json& value) { return "answer " + value.dump(); }
inline std::string error(std::string_view text) { return "error " + std::string(text); }

// A file under /proc, read without throwing: the process may end while it is read.
inline std::string read_proc(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  } catch (const std::exception&) {
    return {};
  }
}

// A process that has not ended (zombies do not count), as /proc shows it.
struct LiveProcess {
  int pid;
  std::string ppid;
  fs::path dir;  // its folder under /proc
};

// Every live process whose entry passes `keep`.
inline std::vector<int> live_processes(const std::function<bool(const LiveProcess&)>& keep) {
  std::vector<int> pids;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, ppid;
    fields >> state >> ppid;
    if (state == "Z") continue;
    const LiveProcess process{.pid = std::stoi(name), .ppid = ppid, .dir = entry.path()};
    if (keep(process)) pids.push_back(process.pid);
  }
  return pids;
}

// The pids of this process's children of any kind that have not ended.
inline std::vector<int> running_children() {
  const std::string me = fs::read_symlink("/proc/self").string();
  return live_processes([&](const LiveProcess& p) { return p.ppid == me; });
}

// The pids of this process's children that run the stand-in core and have not ended.
inline std::vector<int> running_cores() {
  const std::string me = fs::read_symlink("/proc/self").string();
  return live_processes([&](const LiveProcess& p) {
    if (p.ppid != me) return false;
    const std::string cmdline = read_proc(p.dir / "cmdline");
    return cmdline.find("pellix-core") != std::string::npos &&
           cmdline.find(std::string("\0run\0", 5)) != std::string::npos;
  });
}

// Waits (bounded) until `ready` holds; whether it did.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The running cores once they match `expected`, waiting a little for children that were just
// terminated to be reaped; what runs after that wait otherwise.
inline std::vector<int> running_cores_settled(const std::vector<int>& expected = {}) {
  std::vector<int> pids = running_cores();
  for (int i = 0; i < 50 && pids != expected; ++i) {
    std::this_thread::sleep_for(20ms);
    pids = running_cores();
  }
  return pids;
}

// A private home and everything a connect needs around it, all on this machine.
struct Fixture {
  test_support::PrivateHome home{"pellix-connect"};
  platform::AppPaths paths{.identifier = "com.example.pellix-connect",
                           .resource_dir = home.path() / "resources",
                           .development_root = fs::path(PELLIX_SOURCE_ROOT)};
  platform::http::testing::ProxyEnvironment no_proxy;
  ScopedEnv core_env{"KELO_SING_BOX_PATH", kStandinCore.string()};
  ScopedEnv path_env{"PATH"};
  ScopedEnv firewall_state{"XDG_STATE_HOME", (home.path() / "state").string()};
  fs::path tools = home.path() / "tools";

  // The public check: answers 204, or what `check_status` says.
  platform::http::testing::TestServer check;
  std::atomic<int> check_status{204};
  std::atomic<int> check_delay_ms{0};
  // Runs as each check request arrives, before its delay (set it before the first request).
  std::function<void()> during_check;
  Settings settings;
  Timing timing{.core_start_wait = 300ms, .probe_start_wait = 300ms, .probe_timeout = 8000ms};
  state::DesktopState state;

  Fixture() {
    fs::create_directories(tools);
    fs::create_symlink(kStandinFirewall, tools / kStandinFirewall.filename());
    path_env.set(tools.string());
    check.server().Get("/generate_204", [this](const httplib::Request&, httplib::Response& response) {
      check.count();
      if (during_check) during_check();
      if (const int delay = check_delay_ms.load(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      response.status = check_status.load();
    });
    check.start();
    for (std::string& url : settings.public_check_urls) url = check.url("/generate_204");
    // Rule sources nobody answers: a refresh fails fast and the shipped copies are used.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(platform::http::testing::unused_port());
    settings.geosite_primary_url = nowhere + "/geosite-cn.srs";
    settings.geosite_fallback_url = nowhere + "/geosite-cn.srs";
    settings.chnroutes_primary_url = nowhere + "/chnroutes.txt";
    settings.chnroutes_fallback_url = nowhere + "/chnroutes.txt";
  }
  ~Fixture() {
    // Whatever a test left recorded goes, so no core outlives its test.
    (void)state.core_process.with([](std::optional<platform::Child>& slot) {
      if (slot) (void)slot->terminate_and_wait();
      slot.reset();
    });
  }

  fs::path data() const { return home.path() / "data" / paths.identifier; }
  // A line served by the check server's own port, so its handshake succeeds.
  Json line(const std::string& id, std::optional<std::string> name = "线路 A") const {
    return account_line(id, check.port(), std::move(name));
  }
  LineRequest account_request(const std::string& id, Json nodes) const {
    return LineRequest{.node_id = id, .smart_split = false, .token = "token-1", .nodes = std::move(nodes)};
  }

  std::optional<std::string> active_node() {
    return *state.active_node.with([](const std::optional<std::string>& node) { return node; });
  }
  // The recorded core's pid while it runs (a dead one is reaped and gives nullopt).
  std::optional<int> recorded_core() {
    return *state.core_process.with([](std::optional<platform::Child>& slot) -> std::optional<int> {
      if (!state::reap_core(slot)) return std::nullopt;
      return slot->pid();
    });
  }
  // The recorded core's pid, running or not (nothing is reaped).
  std::optional<int> recorded_pid() {
    return *state.core_process.with([](const std::optional<platform::Child>& slot) -> std::optional<int> {
      if (!slot) return std::nullopt;
      return slot->pid();
    });
  }
  // Puts the stand-in firewall tool back.
  void real_firewall() {
    const fs::path tool = tools / kStandinFirewall.filename();
    fs::remove(tool);
    fs::create_symlink(kStandinFirewall, tool);
  }
  // Replaces the firewall tool by a script.
  void fake_firewall(const std::string& script) {
    const fs::path tool = tools / kStandinFirewall.filename();
    fs::remove(tool);
    write_file(tool, "#!/bin/sh\n" + script);
    fs::permissions(tool, fs::perms::owner_all);
  }
  // A core program of the test's own, standing in for a core that misbehaves its own way.
  void fake_core(const std::string& script) {
    const fs::path core = home.path() / "fake-core";
    write_file(core, "#!/bin/sh\n" + script);
    fs::permissions(core, fs::perms::owner_all);
    core_env.set(core.string());
  }
};

}  // namespace pellix::engine::connect::testing
