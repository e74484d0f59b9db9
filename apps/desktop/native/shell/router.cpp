#include "shell/router.h"

#include <initializer_list>

#include "platform/runtime/runtime.h"
#include "platform/webview/app.h"
#include "session/commands.h"
#include "shell/commands.h"

namespace pellix::shell {

std::span<const webview::CommandRow> command_table() {
  static const std::vector<webview::CommandRow> joined = [] {
    std::vector<webview::CommandRow> rows;
    for (std::span<const webview::CommandRow> module : {
             shell::commands(),
             session::commands(),
         }) {
      rows.insert(rows.end(), module.begin(), module.end());
    }
    return rows;
  }();
  return joined;
}

bool invoke_router(webview::Invoke& invoke) { return dispatch(command_table(), invoke); }

bool dispatch(std::span<const webview::CommandRow> table, webview::Invoke& invoke) {
  const std::string& name = invoke.command();
  for (const webview::CommandRow& row : table) {
    if (row.name != name) continue;
    if (row.runs == webview::Runs::MainThread) {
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
