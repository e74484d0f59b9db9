#pragma once
// Connecting: the chosen line becomes a running core that carries the machine's traffic through
// its TUN interface, recorded in DesktopState with the line's id.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_paths.h"
#include "platform/json.h"
#include "platform/result.h"
#include "settings.h"
#include "state/desktop_state.h"

namespace pellix::engine::connect {

// The page's arguments of connect and test_connection.
struct LineRequest {
  // An account line's id, or "direct:" and a stored subscription line's id.
  std::string node_id;
  bool smart_split = false;
  // The page's session token; none when it sent null or nothing.
  std::optional<std::string> token;
  // The account's lines as the page holds them (a JSON array, possibly empty).
  Json nodes = Json::array();
};

// The fixed waits of the flows. The commands run with these values; tests and benchmarks shorten
// them.
struct Timing {
  // How long a new core must stay up before it counts as started.
  std::chrono::milliseconds core_start_wait{2500};
  // How long a probe core gets to open its proxy port.
  std::chrono::milliseconds probe_start_wait{900};
  // The whole-request limit of the probe request.
  std::chrono::milliseconds probe_timeout{8000};
};

// "连接状态不可用。": the answer when a DesktopState lock is poisoned.
std::string state_unavailable_error();

// The ProxyNode a line id names, as an unchanged copy (its shape is not checked here).
// "direct:" + id: the first stored subscription line whose `id` (the empty text when it is not a
// text) gives the whole id, else "订阅线路不存在，请重新导入订阅链接。". Any other id: needs a
// non-empty token ("登录状态已失效，请重新登录。") and a non-empty `nodes`
// ("账户当前没有可用线路，请联系管理员配置服务节点。"); the first line whose `id` is that text, else
// the first line.
Result<Json> resolve_node(const platform::AppPaths& paths, std::string_view node_id,
                          const std::optional<std::string>& token, const Json& nodes);

// The command body of connect. Answers {"message": "VPN 已连接。", "ok": true} at once when a live
// core already serves `node_id`. Otherwise stops what runs (the user is disconnected from here on
// whatever happens next), resolves the line, refreshes the rule files with smart routing (outcome
// ignored), writes connection.json, obtains the core, renews the firewall rule, lets the core
// check the file, starts it with its output in sing-box.log, waits `core_start_wait`, checks the
// public internet through the tunnel, and records the core and `node_id`. A core that started
// and then fails is stopped, and connection.json is gone after every outcome from its write on
// (unless the write itself failed).
//
// Connects are taken one at a time in this process, so two quick ones never both start a core:
// the second finds the first one's core recorded. A disconnect once the old core is stopped
// cancels the connect at whatever stage it is: the rule downloads, check or firewall tool it
// waits on end, a core that is starting is stopped at once, and the answer is "VPN 连接已取消。".
Result<Json> connect(const platform::AppPaths& paths, const Settings& settings, state::DesktopState& state,
                     const LineRequest& request, const Timing& timing = {});

}  // namespace pellix::engine::connect
