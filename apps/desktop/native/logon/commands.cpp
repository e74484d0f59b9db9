#include "logon/commands.h"

#include "logon/logon.h"
#include "platform/webview/app.h"

namespace pellix::logon {
namespace {

void cmd_get_startup_enabled(webview::Invoke& invoke) { invoke.resolve(get_startup_enabled()); }

void cmd_set_startup_enabled(webview::Invoke& invoke) {
  auto enabled = invoke.boolean("enabled");
  if (!enabled) return invoke.reject(enabled.error());
  invoke.answer(set_startup_enabled(*enabled));
}

}  // namespace

std::span<const webview::CommandRow> commands() {
  using webview::Runs;
  // Both wait for the tool on the main thread: the window does not respond meanwhile.
  static const webview::CommandRow rows[] = {
      {"get_startup_enabled", Runs::MainThread, &cmd_get_startup_enabled},
      {"set_startup_enabled", Runs::MainThread, &cmd_set_startup_enabled},
  };
  return rows;
}

}  // namespace pellix::logon
