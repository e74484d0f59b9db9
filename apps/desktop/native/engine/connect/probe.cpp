#include "engine/connect/probe.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/config/config.h"
#include "engine/connect/core_run.h"
#include "engine/connect/messages.h"
#include "engine/core/connectivity.h"
#include "engine/core/process_control.h"
#include "platform/digest/random.h"
#include "platform/http/http.h"
#include "platform/process/tcp_port.h"
#include "store/paths.h"

namespace pellix::engine::connect {
namespace fs = std::filesystem;
namespace http = platform::http;

namespace {

std::mutex& probe_turns() {
  static std::mutex mutex;
  return mutex;
}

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

// The login of one probe core, made afresh for each line test.
struct ProbeLogin {
  std::string username;
  std::string password;
};

// Any program of any user on this machine reaches a loopback port: without a login of its own,
// the probe would carry their traffic over the user's line while the test runs.
Result<ProbeLogin> new_probe_login() {
  auto username = platform::random_hex(8);
  if (!username) return fail(username.error());
  auto password = platform::random_hex(16);
  if (!password) return fail(password.error());
  return ProbeLogin{.username = "probe-" + *username, .password = std::move(*password)};
}

// The probe core's only inbound: the core's combined HTTP and SOCKS proxy on the loopback port,
// open to the holder of the login only.
Json probe_inbound(std::uint16_t port, const ProbeLogin& login) {
  return Json{{"listen", "127.0.0.1"},
              {"listen_port", port},
              {"tag", "probe-in"},
              {"type", "mixed"},
              {"users", Json::array({{{"password", login.password}, {"username", login.username}}})}};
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

  // One line test at a time: each has its own port but all share probe.json and probe.log.
  std::lock_guard turn(probe_turns());
  // Cut short only by the program's end, which also removes probe.json.
  const std::unique_ptr<state::Flights::Flight> flight = state.flights.begin_probe();

  auto line = resolve_node(paths, request.node_id, request.token, request.nodes);
  if (!line) return fail(line.error());
  // The rule files are taken as they are: a test refreshes nothing.
  auto config = build_singbox_config(paths, settings, *line, request.smart_split);
  if (!config) return fail(config.error());
  // Nothing holds the port until the probe core binds it; a program that takes it meanwhile
  // makes the core fail its start, which its log then explains.
  auto port = platform::free_tcp_port();
  if (!port) return fail(port.error());
  auto login = new_probe_login();
  if (!login) return fail(login.error());
  // No TUN inbound: the probe creates no interface and leaves the machine's routes alone. The
  // file holds the password; it is written for this user only and deleted with the probe.
  (*config)["inbounds"] = Json::array({probe_inbound(*port, *login)});

  auto data = store::app_data_dir(paths);
  if (!data) return fail(data.error());
  const detail::StartPlan plan{
      .config_path = *data / "probe.json",
      .log_path = [&]() -> Result<fs::path> { return *data / "probe.log"; },
      .working_dir = [&]() -> Result<fs::path> { return *data; },
      .wait = timing.probe_start_wait,
  };
  // The probe core is stopped on every way out, the request's failures and time-outs included.
  auto started = detail::start_core_sequence(paths, settings, *config, plan, *flight);
  if (!started) {
    const detail::StartFailure& failure = started.error();
    switch (failure.stage) {
      case detail::StartStage::Start:
        return fail(std::string(messages::kProbeStartFailed) + failure.text);
      case detail::StartStage::Ended: {
        const std::string tail = core::read_tail_lines(*data / "probe.log");
        if (!tail.empty()) return fail(std::string(messages::kProbeCoreFailed) + tail);
        return fail(std::string(messages::kProbeExitPrefix) + std::to_string(failure.status.code) +
                    std::string(messages::kExitSuffix));
      }
      case detail::StartStage::Cancelled:
        return fail(std::string(messages::kProbeCancelled));
      default:
        return fail(failure.text);
    }
  }
  detail::StartedCore& probe = started->core;

  http::ClientOptions options;
  options.timeout = timing.probe_timeout;
  // Basic authentication to the proxy; the login is hexadecimal, so the URL needs no escapes.
  options.proxy =
      http::Proxy::http("http://" + login->username + ":" + login->password + "@127.0.0.1:" + std::to_string(*port));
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
    return fail(std::string(messages::kProbeStatusPrefix) + http::status_text(status) +
                std::string(messages::kProbeStatusSuffix));
  }
  return latency_result(latency, line_name(*line) + std::string(messages::kLineReachable) + std::to_string(latency) +
                                     std::string(messages::kMilliseconds));
}

}  // namespace pellix::engine::connect
