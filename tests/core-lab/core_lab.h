#pragma once
// The core in the test network: configurations written by the desktop program's own builder
// with its settings pointed at the lab's resolvers, a running `pellix-core run`, and the
// client-side probes the tests judge it by (what the origin saw, what DNS answered).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/config.h"
#include "netlab.h"
#include "platform/app_paths.h"
#include "platform/json.h"
#include "settings.h"
#include "testing/test_support.h"

namespace pellix::core::lab {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netlab::Lab;
using Pointer = nlohmann::json::json_pointer;

inline const fs::path kCore = PELLIX_CORE_BINARY;
// The builder's interface name, which the tests look for.
inline constexpr std::string_view kInterface = "KeloVPN";

inline std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// A line as the page's store keeps it, its one outbound tagged "proxy".
inline Json line_with(std::string id, Json outbound) {
  return Json{{"id", std::move(id)},
              {"name", "实验线路"},
              {"proxyTag", "proxy"},
              {"region", "HK"},
              {"outbounds", Json::array({std::move(outbound)})}};
}

// A Shadowsocks line as the page's parser writes one for the lab's server of `method`; the
// server by name resolves through the lab's DNS (the configuration's default resolver).
inline Json shadowsocks_line(std::string_view method, bool server_by_name = false) {
  const nlohmann::json& server = Lab::current().shadowsocks(method);
  return line_with(std::string("lab-") + std::string(method),
                   {{"type", "shadowsocks"},
                    {"tag", "proxy"},
                    {"server", server_by_name ? Json("ss.lab.test") : server.at("address")},
                    {"server_port", server.at("port")},
                    {"method", server.at("method")},
                    {"password", server.at("password")}});
}

// The desktop program's paths and settings as a user's installation has them, pointed at the
// lab: the shipped route-rule data, the rule set installed in the rules folder, the lab's DoH
// servers (the domestic one by name, the foreign one by address through the line).
struct Builder {
  test_support::PrivateHome home{"pellix-core-lab"};
  platform::AppPaths paths{.identifier = "com.example.pellix-core-lab",
                           .resource_dir = fs::path(PELLIX_SOURCE_ROOT) / "packages",
                           .development_root = std::nullopt};
  Settings settings;

  Builder() {
    const Lab& lab = Lab::current();
    settings.domestic_doh_server = lab.text(Pointer("/doh/domestic_name"));
    settings.foreign_doh_server = lab.text(Pointer("/doh/address"));
    settings.foreign_doh_tls_name = lab.text(Pointer("/doh/tls_name"));
    const fs::path rules = data() / "rules";
    fs::create_directories(rules);
    fs::copy_file(paths.resource_dir / "route-rules/sing-box/geosite-cn.srs", rules / "geosite-cn.srs");
  }
  fs::path data() const { return home.path() / "data" / paths.identifier; }

  Json build(const Json& line, bool smart_routing = true) const {
    Result<Json> config = engine::build_singbox_config(paths, settings, line, smart_routing);
    if (!config) throw std::runtime_error("build_singbox_config: " + config.error());
    return *config;
  }
};

// `curl` from the client namespace; the body without its final line feed, or nullopt when the
// request failed.
inline std::optional<std::string> fetch(const std::string& url, std::chrono::seconds limit = 8s) {
  const netlab::Output out =
      netlab::run({"curl", "-sS", "--noproxy", "*", "-m", std::to_string(limit.count()), url}, limit + 2s);
  if (out.status != 0) return std::nullopt;
  return trim(out.out);
}

// "http://<host>/" for an address or a name.
inline std::string page(std::string_view host) {
  const bool ipv6 = host.find(':') != std::string_view::npos;
  return ipv6 ? "http://[" + std::string(host) + "]/" : "http://" + std::string(host) + "/";
}

// `dig +short` from the client namespace: the answer lines, or nullopt when nothing answered.
inline std::optional<std::string> dig(std::string_view server, std::string_view name, std::string_view type,
                                      bool tcp = false) {
  std::vector<std::string> argv = {
      "dig", "+short", "+time=3", "+tries=2", "@" + std::string(server), std::string(name), std::string(type)};
  if (tcp) argv.push_back("+tcp");
  const netlab::Output out = netlab::run(argv, 15s);
  if (out.status != 0) return std::nullopt;
  return trim(out.out);
}

// One datagram to a UDP whoami at host:port; the address it saw, or nullopt without an answer.
inline std::optional<std::string> udp_whoami_at(std::string_view host, std::string_view port) {
  const netlab::Output out = netlab::run(
      {"python3", netlab::script().string(), "udp-ask", std::string(host), std::string(port), "hello"}, 15s);
  if (out.status != 0) return std::nullopt;
  const std::string answer = trim(out.out);
  if (!answer.ends_with(" hello")) return std::nullopt;
  return answer.substr(0, answer.size() - 6);
}

// One datagram to the lab's UDP whoami at `host`.
inline std::optional<std::string> udp_whoami(std::string_view host) {
  return udp_whoami_at(host, std::to_string(Lab::current().number(Pointer("/udp_whoami/port"))));
}

// The client namespace's policy rules (IPv4 and IPv6), to compare one run's with another's.
inline std::string policy_rules() {
  return netlab::run({"ip", "rule", "show"}).out + netlab::run({"ip", "-6", "rule", "show"}).out;
}

inline bool interface_exists() {
  return netlab::run({"ip", "link", "show", "dev", std::string(kInterface)}).status == 0;
}

// `pellix-core run` on a configuration, in its own working folder (the cache file goes there),
// trusting the lab's CA, or the roots in `ca_file`. Killed at destruction when it still runs.
class RunningCore {
 public:
  RunningCore(const Json& config, const fs::path& folder, const std::string& ca_file = Lab::current().ca_file())
      : folder_(folder) {
    fs::create_directories(folder);
    test_support::write_file(folder / "config.json", config.dump(2));
    process_.emplace(std::vector<std::string>{kCore.string(), "run", "-c", "config.json"}, folder / "core.log",
                     std::vector<std::string>{"SSL_CERT_FILE=" + ca_file}, folder.string());
  }

  // Whether the TUN carries traffic: the interface is there and a page by address reaches the
  // origin from the server side.
  bool wait_until_carrying(std::chrono::milliseconds limit = 15s) {
    const Lab& lab = Lab::current();
    const std::string origin = page(lab.text(Pointer("/origin/address")));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (process_->running() && std::chrono::steady_clock::now() < deadline) {
      if (interface_exists()) {
        const std::optional<std::string> seen = fetch(origin, 2s);
        if (seen && lab.is_server_side(*seen)) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  netlab::Process& process() { return *process_; }
  std::string log() const { return process_->log(); }
  // Stops it with `signal` and waits for it to end.
  std::optional<int> stop(int signal = SIGTERM) {
    process_->signal(signal);
    return process_->wait_for(5s);
  }

 private:
  fs::path folder_;
  std::optional<netlab::Process> process_;
};

}  // namespace pellix::core::lab
