#include "engine/connect/connect.h"

#include <memory>
#include <mutex>
#include <utility>

#include "engine/config/config.h"
#include "engine/connect/core_run.h"
#include "engine/connect/messages.h"
#include "engine/core/acquisition.h"
#include "engine/core/connectivity.h"
#include "engine/core/process_control.h"
#include "state/messages.h"
#include "store/paths.h"
#include "store/rules/rules.h"
#include "store/subscriptions/subscriptions.h"

namespace pellix::engine::connect {
namespace fs = std::filesystem;

namespace {

using subscriptions::kSubscriptionLinePrefix;

// Held from the first look at DesktopState to the last write, so that a second connect sees what
// the first one recorded instead of starting a core of its own that the first would then lose.
std::mutex& connect_turns() {
  static std::mutex mutex;
  return mutex;
}

Json connected_result() { return Json{{"message", messages::kConnected}, {"ok", true}}; }

// The id of a line as stored or sent: its `id` when that is a text, else empty.
std::string_view line_id(const Json& line) {
  if (!line.is_object()) return {};
  const auto found = line.find("id");
  if (found == line.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

// Why a core ended during its start, from the last lines of its log.
std::string start_failure(const fs::path& log, const platform::ExitStatus& status) {
  const std::string tail = core::read_tail_lines(log);
  if (tail.find(messages::kLogCacheFile) != std::string::npos) return std::string(messages::kCacheFileFailed);
  if (tail.find(messages::kLogAccessDenied) != std::string::npos ||
      tail.find(messages::kLogAccessDeniedLower) != std::string::npos) {
    return std::string(messages::kAccessDenied);
  }
  return std::string(messages::kCoreExitPrefix) + std::to_string(status.code) + std::string(messages::kExitSuffix);
}

}  // namespace

std::string state_unavailable_error() { return state::messages::kStateUnavailable; }

Result<Json> resolve_node(const platform::AppPaths& paths, std::string_view node_id,
                          const std::optional<std::string>& token, const Json& nodes) {
  if (node_id.starts_with(kSubscriptionLinePrefix)) {
    const std::optional<Json> record = subscriptions::load_subscription(paths);
    if (record && record->is_object()) {
      const auto stored = record->find("nodes");
      if (stored != record->end() && stored->is_array()) {
        const std::string_view wanted = node_id.substr(kSubscriptionLinePrefix.size());
        for (const Json& line : *stored) {
          if (line_id(line) == wanted) return line;
        }
      }
    }
    return fail(std::string(messages::kSubscriptionLineMissing));
  }
  if (!token || token->empty()) return fail(std::string(messages::kSessionExpired));
  if (!nodes.is_array() || nodes.empty()) return fail(std::string(messages::kNoAccountLines));
  for (const Json& line : nodes) {
    if (line.is_object()) {
      const auto id = line.find("id");
      if (id != line.end() && id->is_string() && id->get_ref<const std::string&>() == node_id) return line;
    }
  }
  return nodes.front();
}

Result<Json> connect(const platform::AppPaths& paths, const Settings& settings, state::DesktopState& state,
                     const LineRequest& request, const Timing& timing) {
  // Noted before waiting for the turn: a disconnect from here on cancels this connect, also one
  // that comes while an earlier connect still holds the turn or while the old core is stopped.
  const std::uint64_t generation = state.flights.disconnect_generation();
  std::lock_guard turn(connect_turns());

  auto recorded_id = state.active_node.with([](const std::optional<std::string>& node) { return node; });
  if (!recorded_id) return fail(recorded_id.error());
  auto running = state.core_process.with([](std::optional<platform::Child>& slot) { return state::reap_core(slot); });
  if (!running) return fail(running.error());

  if (*running && *recorded_id == request.node_id) return connected_result();
  if (*running || recorded_id->has_value()) {
    if (Status stopped = core::stop_recorded_core(paths, state); !stopped) return fail(stopped.error());
  }
  const std::unique_ptr<state::Flights::Flight> flight = state.flights.begin_connect(generation);
  const auto cancelled_or = [&](std::string text) {
    return fail(flight->cancelled() ? std::string(messages::kConnectCancelled) : std::move(text));
  };
  if (flight->cancelled()) return cancelled_or({});

  auto line = resolve_node(paths, request.node_id, request.token, request.nodes);
  if (!line) return cancelled_or(line.error());
  if (request.smart_split) {
    // Stale or missing rules still connect. A disconnect ends the downloads: this connect holds
    // the turn that the next one waits for.
    (void)rules::update_route_rules(paths, settings, /*force=*/false, [&flight] { return flight->cancelled(); });
  }
  auto config = build_singbox_config(paths, settings, *line, request.smart_split);
  if (!config) return cancelled_or(config.error());

  auto data = store::app_data_dir(paths);
  if (!data) return cancelled_or(data.error());
  if (flight->cancelled()) return cancelled_or({});
  const detail::StartPlan plan{
      .config_path = *data / "connection.json",
      .log_path = [&]() -> Result<fs::path> {
        auto dir = store::app_data_dir(paths);
        if (!dir) return fail(dir.error());
        return *dir / "sing-box.log";
      },
      .working_dir = [&] { return store::app_data_dir(paths); },
      .wait = timing.core_start_wait,
  };
  // The running core has read the file by the time it is recorded; on a failure it goes too.
  auto started = detail::start_core_sequence(paths, settings, *config, plan, *flight);
  if (!started) {
    const detail::StartFailure& failure = started.error();
    switch (failure.stage) {
      case detail::StartStage::Cancelled:
        return fail(std::string(messages::kConnectCancelled));
      case detail::StartStage::Ended:
        return fail(start_failure(plan.log_path().value_or(fs::path()), failure.status));
      default:
        return fail(failure.text);
    }
  }

  auto latency = core::check_public_connectivity(settings);
  if (flight->cancelled()) return cancelled_or({});
  if (!latency) return fail(std::string(messages::kTunnelCheckFailed) + latency.error());

  auto stored = state.core_process.with([&](std::optional<platform::Child>& slot) {
    if (flight->cancelled()) return false;
    slot = started->core.release();
    return true;
  });
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(std::string(messages::kConnectCancelled));
  auto named = state.active_node.with([&](std::optional<std::string>& node) {
    // A disconnect that began after the core was stored takes it out of the slot itself.
    if (flight->cancelled()) return false;
    node = request.node_id;
    return true;
  });
  if (!named) return fail(named.error());
  if (!*named) return fail(std::string(messages::kConnectCancelled));
  return connected_result();
}

}  // namespace pellix::engine::connect
