#pragma once
// Lines shaped like the page's parser makes them from providers' subscriptions, for tests and
// the benchmark.
#include <cstdio>
#include <string>

#include "platform/json.h"

namespace pellix::subscriptions::testing {

inline std::string uuid(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-6324-4d53-ad4f-%012x", 0xb831381du ^ static_cast<unsigned>(i),
                static_cast<unsigned>(i) * 2654435761u);
  return text;
}

// Line `i`: one of vmess over WebSocket and TLS, trojan, hysteria2 and shadowsocks, with the
// parser's id, a provider-style name with region and multiplier, and one proxy outbound.
inline Json realistic_node(int i) {
  static const char* const kRegions[] = {"HK", "JP", "SG", "US", "TW", "KR"};
  static const char* const kNames[] = {"香港", "日本", "新加坡", "美国", "台湾", "韩国"};
  const std::string region = kRegions[i % 6];
  const std::string server = "edge-" + std::to_string(i) + "." + region + ".cdn-relay.example.net";
  const std::string index = std::to_string(i);
  Json outbound;
  switch (i % 4) {
    case 0:
      outbound = {{"type", "vmess"},
                  {"tag", "proxy"},
                  {"server", server},
                  {"server_port", 443u},
                  {"uuid", uuid(i)},
                  {"security", "auto"},
                  {"alter_id", 0u},
                  {"tls", {{"enabled", true}, {"server_name", server}, {"insecure", false}}},
                  {"transport", {{"type", "ws"}, {"path", "/ray?ed=2048"}, {"headers", {{"Host", server}}}}}};
      break;
    case 1:
      outbound = {{"type", "trojan"},
                  {"tag", "proxy"},
                  {"server", server},
                  {"server_port", 8443u},
                  {"password", "tr0jan-pass-" + index},
                  {"tls", {{"enabled", true}, {"server_name", server}, {"alpn", {"h2", "http/1.1"}}}}};
      break;
    case 2:
      outbound = {{"type", "hysteria2"},        {"tag", "proxy"},
                  {"server", server},           {"server_port", 20000u + static_cast<unsigned>(i)},
                  {"password", "hy2-" + index}, {"up_mbps", 50u},
                  {"down_mbps", 200u},          {"tls", {{"enabled", true}, {"server_name", server}}}};
      break;
    default:
      outbound = {{"type", "shadowsocks"},
                  {"tag", "proxy"},
                  {"server", server},
                  {"server_port", 8388u},
                  {"method", "2022-blake3-aes-128-gcm"},
                  {"password", "c3MtcGFzcy0" + index + "=="}};
      break;
  }
  return Json{{"id", "node-" + index + "-" + std::to_string(i * 2654435761u % 100000)},
              {"name", std::string(kNames[i % 6]) + " " + index + " | 1.5x"},
              {"region", region},
              {"proxyTag", "proxy"},
              {"outbounds", Json::array({outbound})}};
}

inline Json realistic_nodes(int count) {
  Json nodes = Json::array();
  for (int i = 0; i < count; ++i) nodes.push_back(realistic_node(i));
  return nodes;
}

}  // namespace pellix::subscriptions::testing
