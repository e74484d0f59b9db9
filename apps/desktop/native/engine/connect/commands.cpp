#include "engine/connect/commands.h"

#include <utility>

#include "engine/connect/connect.h"
#include "engine/connect/probe.h"
#include "platform/webview/app.h"
#include "settings.h"
#include "state/desktop_state.h"

namespace pellix::engine::connect {
namespace {

// The page's four arguments, in their order; the first that fails decides the error.
Result<LineRequest> line_request(const webview::Invoke& invoke) {
  LineRequest request;
  auto node_id = invoke.text("nodeId");
  if (!node_id) return fail(node_id.error());
  request.node_id = std::move(*node_id);
  auto smart_split = invoke.boolean("smartSplit");
  if (!smart_split) return fail(smart_split.error());
  request.smart_split = *smart_split;
  auto token = invoke.optional_text("token");
  if (!token) return fail(token.error());
  request.token = std::move(*token);
  auto nodes = invoke.array("nodes");
  if (!nodes) return fail(nodes.error());
  request.nodes = std::move(*nodes);
  return request;
}

template <auto body>
void run_line_command(webview::Invoke& invoke) {
  auto state = invoke.state<state::DesktopState>();
  if (!state) return invoke.reject(state.error());
  auto request = line_request(invoke);
  if (!request) return invoke.reject(request.error());
  auto result = body(invoke.app().paths(), built_in_settings(), **state, *request, Timing{});
  if (!result) return invoke.reject(result.error());
  invoke.resolve(std::move(*result));
}

}  // namespace

std::span<const webview::CommandRow> commands() {
  using webview::Runs;
  static const webview::CommandRow rows[] = {
      {"connect", Runs::Task, &run_line_command<&connect>},
      {"test_connection", Runs::Task, &run_line_command<&probe_line>},
  };
  return rows;
}

}  // namespace pellix::engine::connect
