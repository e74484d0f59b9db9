// connect and test_connection with the stand-in core and firewall tool, the public check on a
// local server answering 204, and the line's server on loopback. The whole flows are timed less
// their fixed waits (2.5 s and 0.9 s in the program; shortened here and subtracted), each
// connect starting from a disconnected state. The steps are timed alone, to show where the
// time goes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "engine/config/config.h"
#include "engine/connect/connect.h"
#include "engine/connect/probe.h"
#include "engine/connect/test_fixture.h"
#include "engine/core/connectivity.h"
#include "engine/core/process_control.h"
#include "platform/process/process.h"

namespace {

using namespace pellix;
using namespace pellix::engine;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

connect::testing::Fixture& fixture() {
  static connect::testing::Fixture f;
  return f;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ConnectLessItsWait(benchmark::State& state) {
  auto& f = fixture();
  const connect::LineRequest request = f.account_request("a", Json::array({f.line("a")}));
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = connect::connect(f.paths, f.settings, f.state, request, f.timing);
    const auto elapsed = Clock::now() - start - f.timing.core_start_wait;
    if (!result) state.SkipWithError(result.error().c_str());
    state.SetIterationTime(seconds(elapsed));
    (void)core::disconnect_core(f.paths, f.state);  // untimed: the next connect starts from nothing
  }
}
BENCHMARK(BM_ConnectLessItsWait)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(30)
    ->ReportAggregatesOnly(true);

void BM_LineTestLessItsWait(benchmark::State& state) {
  auto& f = fixture();
  const connect::LineRequest request = f.account_request("a", Json::array({f.line("a")}));
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = connect::probe_line(f.paths, f.settings, f.state, request, f.timing);
    const auto elapsed = Clock::now() - start - f.timing.probe_start_wait;
    if (!result) state.SkipWithError(result.error().c_str());
    state.SetIterationTime(seconds(elapsed));
  }
}
BENCHMARK(BM_LineTestLessItsWait)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(30)
    ->ReportAggregatesOnly(true);

// ---- the steps ----

void BM_BuildConfig(benchmark::State& state) {
  auto& f = fixture();
  const Json line = f.line("a");
  for (auto _ : state) benchmark::DoNotOptimize(build_singbox_config(f.paths, f.settings, line, false));
}
BENCHMARK(BM_BuildConfig)->Unit(benchmark::kMicrosecond);

void BM_FirewallBlock(benchmark::State& state) {
  for (auto _ : state) {
    if (Status s = core::ensure_firewall_block(connect::testing::kStandinCore); !s)
      state.SkipWithError(s.error().c_str());
  }
}
BENCHMARK(BM_FirewallBlock)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true);

void BM_ConfigCheck(benchmark::State& state) {
  auto& f = fixture();
  auto config = build_singbox_config(f.paths, f.settings, f.line("a"), false);
  const auto path = f.home.path() / "bench-config.json";
  connect::testing::write_file(path, config->dump(2));
  for (auto _ : state) {
    if (Status s = core::singbox_check(connect::testing::kStandinCore, path); !s)
      state.SkipWithError(s.error().c_str());
  }
}
BENCHMARK(BM_ConfigCheck)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true);

void BM_PublicCheck(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto latency = core::check_public_connectivity(f.settings);
    if (!latency) state.SkipWithError(latency.error().c_str());
  }
}
BENCHMARK(BM_PublicCheck)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true);

// What one child process costs on this machine, for comparison: the firewall tool and the
// configuration check are one each.
void BM_SpawnAndWaitTrue(benchmark::State& state) {
  for (auto _ : state) {
    platform::Command command;
    command.program = "/bin/true";
    auto output = platform::run_captured(std::move(command));
    if (!output) state.SkipWithError(output.error().c_str());
  }
}
BENCHMARK(BM_SpawnAndWaitTrue)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(30)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
