#include "shell/router.h"

#include <initializer_list>

#include "engine/connect/commands.h"
#include "engine/core/commands.h"
#include "logon/commands.h"
#include "platform/webview/app.h"
#include "session/commands.h"
#include "shell/commands.h"
#include "store/rules/commands.h"
#include "store/subscriptions/commands.h"

namespace pellix::shell {

std::span<const webview::CommandRow> command_table() {
  static const std::vector<webview::CommandRow> joined = [] {
    std::vector<webview::CommandRow> rows;
    for (std::span<const webview::CommandRow> module : {
             shell::commands(),
             session::commands(),
             subscriptions::commands(),
             rules::commands(),
             engine::core::commands(),
             engine::connect::commands(),
             logon::commands(),
         }) {
      rows.insert(rows.end(), module.begin(), module.end());
    }
    return rows;
  }();
  return joined;
}

bool invoke_router(webview::Invoke& invoke) { return webview::dispatch(command_table(), invoke); }

}  // namespace pellix::shell
