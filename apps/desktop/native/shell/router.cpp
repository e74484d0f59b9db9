#include "shell/router.h"

#include "platform/runtime/runtime.h"
#include "shell/commands.h"

namespace pellix::shell {

std::span<const CommandRow> command_table() {
  static const CommandRow rows[] = {
      {"close", Runs::MainThread, &cmd_close},
      {"minimize", Runs::MainThread, &cmd_minimize},
      {"exit_app", Runs::MainThread, &cmd_exit_app},
      {"get_session", Runs::MainThread, &cmd_get_session},
      {"set_session", Runs::MainThread, &cmd_set_session},
      {"clear_session", Runs::MainThread, &cmd_clear_session},
      {"get_api_base_url", Runs::MainThread, &cmd_get_api_base_url},
      {"open_checkout", Runs::MainThread, &cmd_open_checkout},
      {"get_vpn_status", Runs::MainThread, &cmd_get_vpn_status},
  };
  return rows;
}

bool invoke_router(webview::Invoke& invoke) { return dispatch(command_table(), invoke); }

bool dispatch(std::span<const CommandRow> table, webview::Invoke& invoke) {
  const std::string& name = invoke.command();
  for (const CommandRow& row : table) {
    if (row.name != name) continue;
    if (row.runs == Runs::MainThread) {
      row.body(invoke);
    } else {
      auto body = row.body;
      platform::runtime::spawn([body, request = std::move(invoke)]() mutable { body(request); });
    }
    return true;
  }
  return false;
}

}  // namespace pellix::shell
