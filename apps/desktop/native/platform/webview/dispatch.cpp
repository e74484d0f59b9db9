#include "platform/webview/dispatch.h"

#include "platform/runtime/runtime.h"
#include "platform/webview/app.h"

namespace pellix::webview {

bool dispatch(std::span<const CommandRow> table, Invoke& invoke) {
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

}  // namespace pellix::webview
