#include "engine/connect/probe.h"

#include <chrono>
#include <thread>
#include <utility>

#include "engine/config/config.h"
#include "engine/connect/core_run.h"
#include "engine/connect/messages.h"
#include "engine/core/acquisition.h"
#include "engine/core/connectivity.h"
#include "engine/core/process_control.h"
#include "platform/http/http.h"
#include "platform/process/tcp_port.h"
#include "store/paths.h"

namespace pellix::engine::connect {
namespace fs = std::filesystem;
namespace http = platform::http;

namespace {

Json latency_result(std::uint64_t latency, std::string message) {
  return Json{{"latencyMs", latency}, {"message", std::move(message)}, {"ok", true}};
}

// The line's `name` when it is a text, even an empty one.
std::string line_name(const Json& line) {
  if (line.is_object()) {
    const auto name = line.find("name");
    if (name != line.end() && name->is_string()) return name->get<std::string>();
  }
  return std::string(messages::kUnnamedLine);
}

// The probe core's only inbound: the core's combined HTTP and SOCKS proxy on the loopback port.
Json probe_inbound(std::uint16_t port) {
  return Json{{"listen", "127.0.0.1"}, {"listen_port", port}, {"tag", "probe-in"}, {"type", "mixed"}};
}

std::uint64_t whole_milliseconds_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

Result<Json> probe_line(const platform::AppPaths& paths, const Settings& settings, state::DesktopState& state,
                        const LineRequest& request, const Timing& timing) {
  auto running = state.core_process.with([](std::optional<platform::Child>& slot) { return state::reap_core(slot); });
  if (!running) return fail(running.error());
  if (*running) {
    auto latency = core::check_public_connectivity(settings);
    if (!latency) return fail(std::string(messages::kRunningTunnelCheckFailed) + latency.error());
    return latency_result(*latency, std::string(messages::kTunnelHealthy) + std::to_string(*latency) +
                                        std::string(messages::kMilliseconds));
  }

  auto line = resolve_node(paths, request.node_id, request.token, request.nodes);
  if (!line) return fail(line.error());
  // The rule files are taken as they are: a test refreshes nothing.
  auto config = build_singbox_config(paths, settings, *line, request.smart_split);
  if (!config) return fail(config.error());
  // Nothing holds the port until the probe core binds it; a program that takes it meanwhile
  // makes the core fail its start, which its log then explains.
  auto port = platform::free_tcp_port();
  if (!port) return fail(port.error());
  // No TUN inbound: the probe creates no interface and leaves the machine's routes alone.
  (*config)["inbounds"] = Json::array({probe_inbound(*port)});

  auto data = store::app_data_dir(paths);
  if (!data) return fail(data.error());
  const fs::path config_path = *data / "probe.json";
  const fs::path log_path = *data / "probe.log";
  if (Status written = detail::write_core_config(config_path, *config); !written) return fail(written.error());
  const detail::ConfigFileGuard config_file(config_path);

  auto core_path = core::ensure_core_binary(paths, settings);
  if (!core_path) return fail(core_path.error());
  if (Status blocked = core::ensure_firewall_block(*core_path); !blocked) return fail(blocked.error());
  if (Status checked = core::singbox_check(*core_path, config_path); !checked) return fail(checked.error());
  auto log = core::create_core_log(log_path);
  if (!log) return fail(log.error());
  auto child = core::start_core(*core_path, config_path, *data, std::move(*log));
  if (!child) return fail(std::string(messages::kProbeStartFailed) + child.error());
  // Stopped on every way out, the request's failures and time-outs included.
  detail::StartedCore probe(std::move(*child));

  std::this_thread::sleep_for(timing.probe_start_wait);
  auto ended = probe.child().try_wait();
  if (!ended) return fail(ended.error());
  if (*ended) {
    const std::string tail = core::read_tail_lines(log_path);
    if (!tail.empty()) return fail(std::string(messages::kProbeCoreFailed) + tail);
    return fail(std::string(messages::kProbeExitPrefix) + std::to_string((*ended)->code) +
                std::string(messages::kExitSuffix));
  }

  http::ClientOptions options;
  options.timeout = timing.probe_timeout;
  options.proxy = http::Proxy::http("http://127.0.0.1:" + std::to_string(*port));
  auto client = http::Client::create(std::move(options));
  if (!client) return fail(client.error().display());

  const auto start = std::chrono::steady_clock::now();
  auto response = client->get(settings.public_check_urls.front());
  const std::uint64_t latency = whole_milliseconds_since(start);
  // The answer is known: the probe core goes before it is given, and the body is never read.
  probe.stop();

  if (!response) return fail(std::string(messages::kProbeRequestFailed) + response.error().display());
  const int status = response->status();
  if (status < 200 || status > 299) {
    std::string text = std::string(messages::kProbeStatusPrefix) + std::to_string(status);
    if (const std::string_view reason = http::reason_phrase(status); !reason.empty()) {
      text += ' ';
      text += reason;
    }
    return fail(text + std::string(messages::kProbeStatusSuffix));
  }
  return latency_result(latency, line_name(*line) + std::string(messages::kLineReachable) + std::to_string(latency) +
                                     std::string(messages::kMilliseconds));
}

}  // namespace pellix::engine::connect
