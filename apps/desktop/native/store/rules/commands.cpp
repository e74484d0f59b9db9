#include "store/rules/commands.h"

#include "platform/webview/app.h"
#include "settings.h"
#include "store/rules/rules.h"

namespace pellix::rules {
namespace {

void cmd_get_rule_status(webview::Invoke& invoke) {
  auto status = get_rule_status(invoke.app().paths());
  if (!status) return invoke.reject(status.error());
  invoke.resolve(std::move(*status));
}

// A forced run: downloads even when the files are fresh.
void cmd_update_rules(webview::Invoke& invoke) {
  auto result = update_route_rules(invoke.app().paths(), built_in_settings(), /*force=*/true);
  if (!result) return invoke.reject(result.error());
  invoke.resolve(result->to_json());
}

}  // namespace

std::span<const webview::CommandRow> commands() {
  using webview::Runs;
  static const webview::CommandRow rows[] = {
      {"get_rule_status", Runs::Task, &cmd_get_rule_status},
      {"update_rules", Runs::Task, &cmd_update_rules},
  };
  return rows;
}

}  // namespace pellix::rules
