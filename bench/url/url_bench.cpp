// URL parsing throughput. Run by hand:
//   cmake -B build-bench -DPELLIX_BUILD_BENCH=ON && cmake --build build-bench --target url_bench
//   build-bench/bench/url/url_bench
// The WPT inputs come from the URL tests' copy in platform/url/testdata/, read at start-up.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/url/url.h"

namespace {

namespace url = pellix::platform::url;

struct Case {
  std::string input;
  std::optional<url::Url> base;
};

std::vector<Case> load(const char* name, const char* prefix = "", const char* suffix = "") {
  std::ifstream file(std::string(PELLIX_SOURCE_ROOT "/apps/desktop/native/platform/url/testdata/") + name,
                     std::ios::binary);
  std::stringstream ss;
  ss << file.rdbuf();
  std::vector<Case> cases;
  const auto data = pellix::parse_json(ss.str());
  if (!data) return cases;
  for (const auto& t : *data) {
    if (!t.is_object()) continue;
    Case c{prefix + t["input"].get<std::string>() + suffix, std::nullopt};
    if (t.contains("base") && !t["base"].is_null()) c.base = url::parse(t["base"].get<std::string>());
    cases.push_back(std::move(c));
  }
  return cases;
}

void run(benchmark::State& state, const std::vector<Case>& cases) {
  if (cases.empty()) {
    state.SkipWithError("no conformance data beside the project");
    return;
  }
  std::size_t bytes = 0;
  for (const Case& c : cases) bytes += c.input.size();
  for (auto _ : state) {
    for (const Case& c : cases) {
      auto u = url::parse(c.input, c.base ? &*c.base : nullptr);
      benchmark::DoNotOptimize(u);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cases.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["inputs"] = static_cast<double>(cases.size());
}

// Every urltestdata.json input against its base (failures included).
void BM_ParseWptInputs(benchmark::State& state) {
  static const auto cases = load("urltestdata.json");
  run(state, cases);
}
BENCHMARK(BM_ParseWptInputs);

// Every toascii.json input as the host of an https URL: the IDNA path through ICU.
void BM_ParseWptIdnHosts(benchmark::State& state) {
  static const auto cases = load("toascii.json", "https://", "/x");
  run(state, cases);
}
BENCHMARK(BM_ParseWptIdnHosts);

// The program's everyday URLs: subscription links, checkout pages, a relative Location.
void BM_ParseTypical(benchmark::State& state) {
  static const auto base = url::parse("https://sub.example.com/api/v1/client/subscribe?token=0123456789abcdef");
  static const std::vector<Case> cases = {
      {"https://sub.example.com/api/v1/client/subscribe?token=0123456789abcdef&flag=clash", std::nullopt},
      {"https://pay.example.com./checkout/session/cs_live_a1b2c3?lang=en#top", std::nullopt},
      {"http://127.0.0.1:4310/api/auth/guest", std::nullopt},
      {"../download/config.yaml?v=2", base},
      {"https://user:pass@[2001:db8::1]:8443/path/to/file.srs", std::nullopt},
  };
  run(state, cases);
}
BENCHMARK(BM_ParseTypical);

}  // namespace

BENCHMARK_MAIN();
