#include "store/subscriptions/commands.h"

#include "platform/webview/app.h"
#include "store/subscriptions/download.h"
#include "store/subscriptions/store.h"

namespace pellix::subscriptions {
namespace {

void cmd_fetch_subscription(webview::Invoke& invoke) {
  auto url = invoke.text("url");
  if (!url) return invoke.reject(url.error());
  Result<FetchedSubscription> fetched = download_subscription(*url);
  if (!fetched) return invoke.reject(fetched.error());
  invoke.resolve(to_json(*fetched));
}

void cmd_save_subscription(webview::Invoke& invoke) {
  auto url = invoke.text("url");
  if (!url) return invoke.reject(url.error());
  auto nodes = invoke.array("nodes");
  if (!nodes) return invoke.reject(nodes.error());
  auto traffic = invoke.optional_json("traffic");
  if (!traffic) return invoke.reject(traffic.error());
  auto expire_at = invoke.optional_unsigned("expireAt");
  if (!expire_at) return invoke.reject(expire_at.error());
  Result<Json> summary = save_subscription(invoke.app().paths(), *url, *nodes, *traffic, *expire_at);
  if (!summary) return invoke.reject(summary.error());
  invoke.resolve(std::move(*summary));
}

void cmd_get_subscription(webview::Invoke& invoke) { invoke.resolve(get_subscription(invoke.app().paths())); }

}  // namespace

std::span<const webview::CommandRow> commands() {
  using webview::Runs;
  static const webview::CommandRow rows[] = {
      {"fetch_subscription", Runs::Task, &cmd_fetch_subscription},
      {"save_subscription", Runs::MainThread, &cmd_save_subscription},
      {"get_subscription", Runs::Task, &cmd_get_subscription},
  };
  return rows;
}

}  // namespace pellix::subscriptions
