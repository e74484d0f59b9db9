// What the page waits for at start when nothing needs refreshing: get_subscription reads
// subscription.bin, unprotects it, parses the record and builds the summary. The record holds
// 500 lines shaped like a provider's (about 250 KB of JSON), saved through save_subscription
// with both figures known. The data and key folders are a throw-away folder under /tmp.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "store/subscriptions/store.h"
#include "store/subscriptions/test_nodes.h"

namespace {

namespace fs = std::filesystem;
using namespace pellix;

struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/pellix-bench-XXXXXX";
    root = mkdtemp(pattern);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
    unsetenv("APPDATA");
    paths.identifier = "com.quendor.kelo.ruvuvazuduz";
    const Json traffic = {{"downloadBytes", 5368709120u}, {"totalBytes", 107374182400u}, {"uploadBytes", 536870912u}};
    auto saved = subscriptions::save_subscription(paths, "https://sub.provider.example/api/v1/client/subscribe?token=x",
                                                  subscriptions::testing::realistic_nodes(500), traffic, 1900000000u);
    if (!saved) std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  platform::AppPaths paths;
};

void BM_GetSubscription500(benchmark::State& state) {
  static Fixture fixture;
  const auto file = fixture.root / "data" / fixture.paths.identifier / "subscription.bin";
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(file));
  for (auto _ : state) {
    Json summary = subscriptions::get_subscription(fixture.paths);
    if (summary["nodes"].size() != 500) state.SkipWithError("record not read");
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_GetSubscription500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
