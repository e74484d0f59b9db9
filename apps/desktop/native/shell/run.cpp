#include "shell/run.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/fatal.h"
#include "platform/runtime/stack_thread.h"
#include "shell/lifecycle.h"
#include "shell/router.h"
#include "state/desktop_state.h"

namespace pellix::shell {

webview::Context context_on_thread(webview::EmbeddedAssets assets, std::size_t stack_bytes, ContextFactory build) {
  std::optional<webview::Context> context;
  Status started = platform::runtime::run_with_stack(stack_bytes, [&] {
    try {
      context = build(std::move(assets));
    } catch (...) {
      context.reset();
    }
  });
  if (!started) platform::fatal("unable to create thread with 8MiB stack: " + started.error());
  if (!context) platform::fatal("the generated application context failed during creation");
  return std::move(*context);
}

std::unique_ptr<webview::App> build_application(webview::Builder& builder, webview::Context context) {
  auto app = builder.build(std::move(context));
  if (!app) platform::fatal("error while building the application: " + app.error());
  return std::move(*app);
}

void run() {
  webview::Builder builder;
  builder.manage<state::DesktopState>();
  builder.setup(&tray_setup);
  builder.on_window_event(&on_window_event);
  builder.invoke_handler(&invoke_router);

  webview::Context context = context_on_thread(config::embedded_asset_value());
  std::unique_ptr<webview::App> app = build_application(builder, std::move(context));
  int code = app->run(&on_run_event);
  // Tasks may still be running on detached workers; static destructors must not pull what they
  // use from under them, so the process ends without running them.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace pellix::shell
