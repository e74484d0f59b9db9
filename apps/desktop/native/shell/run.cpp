#include "shell/run.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/runtime/stack_thread.h"
#include "shell/config/context.h"
#include "shell/lifecycle.h"
#include "shell/router.h"
#include "state/desktop_state.h"

namespace pellix::shell {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

void run() {
  webview::Builder builder;
  builder.manage<state::DesktopState>();
  builder.setup(&tray_setup);
  builder.on_window_event(&on_window_event);
  builder.invoke_handler(&invoke_router);

  webview::EmbeddedAssets assets = config::embedded_asset_value();
  std::optional<webview::Context> context;
  bool failed = false;
  Status started = platform::runtime::run_with_stack(kContextStack, [&] {
    try {
      context = config::build_generated_context(std::move(assets));
    } catch (...) {
      failed = true;
    }
  });
  if (!started) fatal("unable to create thread with 8MiB stack: " + started.error());
  if (failed || !context) fatal("the generated application context failed during creation");

  auto app = builder.build(std::move(*context));
  if (!app) fatal("error while building the application: " + app.error());
  int code = (*app)->run(&on_run_event);
  // Tasks may still be running on detached workers; static destructors must not pull what they
  // use from under them, so the process ends without running them.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace pellix::shell
