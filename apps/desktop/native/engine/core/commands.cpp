#include "engine/core/commands.h"

#include <optional>
#include <string>
#include <string_view>

#include "engine/core/process_control.h"
#include "platform/webview/app.h"
#include "state/desktop_state.h"
#include "store/subscriptions/subscriptions.h"

namespace pellix::engine::core {
namespace {

Json ok_result() { return Json{{"ok", true}}; }

void cmd_disconnect(webview::Invoke& invoke) {
  auto state = invoke.state<state::DesktopState>();
  if (!state) return invoke.reject(state.error());
  Status stopped = disconnect_core(invoke.app().paths(), **state);
  if (!stopped) return invoke.reject(stopped.error());
  invoke.resolve(ok_result());
}

// A core serving a subscription line is stopped before the subscription goes; one serving an
// account line keeps running.
void cmd_remove_subscription(webview::Invoke& invoke) {
  auto state = invoke.state<state::DesktopState>();
  if (!state) return invoke.reject(state.error());
  auto serves_subscription = (*state)->active_node.with([](const std::optional<std::string>& node) {
    return node && node->starts_with(subscriptions::kSubscriptionLinePrefix);
  });
  if (!serves_subscription) return invoke.reject(serves_subscription.error());
  if (*serves_subscription) {
    if (Status stopped = disconnect_core(invoke.app().paths(), **state); !stopped)
      return invoke.reject(stopped.error());
  }
  // The current file and the legacy copy both, so that no later read brings the subscription back;
  // under the store's own lock, so that a refresh still downloading cannot write it back either.
  if (Status removed = subscriptions::delete_subscription(invoke.app().paths()); !removed) {
    return invoke.reject(removed.error());
  }
  invoke.resolve(ok_result());
}

}  // namespace

std::span<const webview::CommandRow> commands() {
  using webview::Runs;
  static const webview::CommandRow rows[] = {
      {"disconnect", Runs::MainThread, &cmd_disconnect},
      {"remove_subscription", Runs::MainThread, &cmd_remove_subscription},
  };
  return rows;
}

}  // namespace pellix::engine::core
