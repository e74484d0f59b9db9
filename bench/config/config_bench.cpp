// build_singbox_config for one line with smart routing on, reading the shipped installation data
// (domestic-domains.json, the route list) and the size of a rules-folder geosite-cn.srs each call,
// as a connect does; with the text the connect flow writes, and with smart routing off.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "engine/config/config.h"

namespace {
namespace fs = std::filesystem;

struct Setup {
  pellix::platform::AppPaths paths;
  pellix::Json line;
  fs::path home;

  Setup() {
    home = fs::temp_directory_path() / ("pellix-config-bench-" + std::to_string(::getpid()));
    fs::create_directories(home);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    paths.identifier = "com.quendor.kelo.ruvuvazuduz";
    // The source tree's packages/ folder is laid out as the installation resource folder.
    paths.resource_dir = fs::path(PELLIX_SOURCE_ROOT) / "packages";
    const fs::path rules = home / paths.identifier / "rules";
    fs::create_directories(rules);
    fs::copy_file(paths.resource_dir / "route-rules/sing-box/geosite-cn.srs", rules / "geosite-cn.srs",
                  fs::copy_options::overwrite_existing);
    line = pellix::Json::parse(R"({"id": "hk-1", "proxyTag": "proxy", "outbounds": [
      {"type": "vless", "tag": "proxy", "server": "hk1.example.net", "server_port": 443,
       "uuid": "2b4e8f0a-3c1d-4e5f-9a7b-6c8d9e0f1a2b",
       "tls": {"enabled": true, "server_name": "hk1.example.net"}}]})");
  }
  ~Setup() { fs::remove_all(home); }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_BuildSmart(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    auto config = pellix::engine::build_singbox_config(s.paths, pellix::built_in_settings(), s.line, true);
    if (!config) state.SkipWithError(config.error().c_str());
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_BuildSmart)->Unit(benchmark::kMillisecond);

void BM_BuildSmartAndWriteText(benchmark::State& state) {
  Setup& s = setup();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto config = pellix::engine::build_singbox_config(s.paths, pellix::built_in_settings(), s.line, true);
    if (!config) state.SkipWithError(config.error().c_str());
    const std::string text = config->dump(2);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["config_bytes"] = double(bytes);
}
BENCHMARK(BM_BuildSmartAndWriteText)->Unit(benchmark::kMillisecond);

void BM_BuildPlain(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    auto config = pellix::engine::build_singbox_config(s.paths, pellix::built_in_settings(), s.line, false);
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_BuildPlain)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
