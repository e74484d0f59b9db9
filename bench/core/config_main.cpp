// core_bench_config LAB_JSON LINE OUT: writes to OUT the configuration the desktop program's
// builder makes (smart routing off) for LINE, "direct" (the line's proxy outbound is a direct
// one), an AEAD method of the lab's ss-servers, or the path of a JSON file holding one outbound
// as the page's parser writes it from a share link (tls_bench.py's lines), with the DoH settings
// pointed at the lab.
#include <fstream>
#include <iostream>
#include <string>

#include "engine/config/config.h"

int main(int argc, char** argv) {
  using pellix::Json;
  if (argc != 4) {
    std::cerr << "usage: core_bench_config LAB_JSON direct|METHOD|OUTBOUND.json OUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  const Json lab = Json::parse(in);
  const std::string line = argv[2];
  Json proxy = {{"type", "direct"}, {"tag", "proxy"}};
  if (line.ends_with(".json")) {
    std::ifstream outbound(line);
    proxy = Json::parse(outbound);
  } else if (line != "direct") {
    for (const Json& server : lab.at("shadowsocks")) {
      if (server.at("method") != line) continue;
      proxy = {{"type", "shadowsocks"},          {"tag", "proxy"},
               {"server", server.at("address")}, {"server_port", server.at("port")},
               {"method", server.at("method")},  {"password", server.at("password")}};
    }
    if (proxy.at("type") == "direct") {
      std::cerr << "the lab has no server for " << line << "\n";
      return 2;
    }
  }
  pellix::Settings settings;
  settings.domestic_doh_server = lab.at("doh").at("domestic_name");
  settings.foreign_doh_server = lab.at("doh").at("address");
  settings.foreign_doh_tls_name = lab.at("doh").at("tls_name");
  const pellix::platform::AppPaths paths{
      .identifier = "com.example.pellix-core-bench", .resource_dir = "/nonexistent", .development_root = std::nullopt};
  const pellix::Result<Json> config = pellix::engine::build_singbox_config(
      paths, settings, Json{{"proxyTag", "proxy"}, {"outbounds", Json::array({proxy})}}, false);
  if (!config) {
    std::cerr << config.error() << "\n";
    return 1;
  }
  std::ofstream(argv[3]) << config->dump(2) << "\n";
  return 0;
}
