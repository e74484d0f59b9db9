#pragma once
// Scaffolding of the engine's tests: a private home with the application's paths, the stand-in
// core, and configurations of the form the program writes.
#include <filesystem>
#include <string>

#include "platform/app_paths.h"
#include "platform/json.h"
#include "testing/test_support.h"

namespace pellix::engine::core::testing {

namespace fs = std::filesystem;

inline const fs::path kStandinCore = PELLIX_CORE_STANDIN;
inline const fs::path kStandinFirewall = PELLIX_FIREWALL_STANDIN;

// The user's folders in a throw-away home, and the application's paths inside it.
struct Home {
  test_support::PrivateHome home{"pellix-engine"};
  platform::AppPaths paths{.identifier = "com.example.pellix-test",
                           .resource_dir = home.path() / "resources",
                           .development_root = std::nullopt};
  fs::path data() const { return home.path() / "data" / paths.identifier; }
};

// A configuration with the sections the program writes: TUN inbound, one proxy outbound and the
// direct one, the three DNS servers, the private-address route rule and the cache file.
inline Json tun_config() {
  return Json::parse(R"({
    "dns": {"final": "proxy-dns", "rules": [], "servers": [
      {"tag": "local-dns", "type": "local"},
      {"domain_resolver": "local-dns", "path": "/dns-query", "server": "doh.example.cn", "server_port": 443,
       "tag": "cn-dns", "tls": {"enabled": true, "server_name": "doh.example.cn"}, "type": "https"},
      {"detour": "proxy", "path": "/dns-query", "server": "192.0.2.53", "server_port": 443, "tag": "proxy-dns",
       "tls": {"enabled": true, "server_name": "doh.example.net"}, "type": "https"}]},
    "experimental": {"cache_file": {"enabled": true}},
    "inbounds": [{"address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "auto_route": true, "dns_mode": "hijack",
                  "interface_name": "KeloVPN", "mtu": 1400, "stack": "gvisor", "strict_route": true,
                  "tag": "tun-in", "type": "tun"}],
    "log": {"level": "info"},
    "outbounds": [{"server": "127.0.0.1", "server_port": 9, "tag": "proxy", "type": "vless", "uuid": "x"},
                  {"tag": "direct", "type": "direct"}],
    "route": {"auto_detect_interface": true, "default_domain_resolver": "local-dns", "final": "proxy",
              "rule_set": [], "rules": [{"action": "route", "ip_is_private": true, "outbound": "direct"}]}
  })");
}

inline fs::path write_config(const fs::path& path, const Json& config) {
  test_support::write_file(path, config.dump(2));
  return path;
}

}  // namespace pellix::engine::core::testing
