#include "session/commands.h"

#include "platform/webview/app.h"
#include "session/session.h"
#include "settings.h"

namespace pellix::session {
namespace {

void cmd_get_session(webview::Invoke& invoke) {
  auto token = get_session(invoke.app().paths());
  if (!token) return invoke.reject(token.error());
  invoke.resolve(*token ? Json(**token) : Json(nullptr));
}

void cmd_set_session(webview::Invoke& invoke) {
  auto token = invoke.text("token");
  if (!token) return invoke.reject(token.error());
  invoke.answer(set_session(invoke.app().paths(), *token));
}

void cmd_clear_session(webview::Invoke& invoke) { invoke.answer(clear_session(invoke.app().paths())); }

void cmd_get_api_base_url(webview::Invoke& invoke) {
  auto address = get_api_base_url(invoke.app().paths(), built_in_settings());
  if (!address) return invoke.reject(address.error());
  invoke.resolve(*address);
}

void cmd_open_checkout(webview::Invoke& invoke) {
  auto url = invoke.text("url");
  if (!url) return invoke.reject(url.error());
  invoke.answer(open_checkout(built_in_settings(), *url));
}

}  // namespace

std::span<const webview::CommandRow> commands() {
  using webview::Runs;
  static const webview::CommandRow rows[] = {
      {"get_session", Runs::MainThread, &cmd_get_session},
      {"set_session", Runs::MainThread, &cmd_set_session},
      {"clear_session", Runs::MainThread, &cmd_clear_session},
      {"get_api_base_url", Runs::MainThread, &cmd_get_api_base_url},
      {"open_checkout", Runs::MainThread, &cmd_open_checkout},
  };
  return rows;
}

}  // namespace pellix::session
