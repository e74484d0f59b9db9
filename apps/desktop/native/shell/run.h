#pragma once
// Start-up of the program.
#include <cstddef>
#include <memory>

#include "platform/webview/app.h"
#include "shell/config/context.h"

namespace pellix::shell {

// Builds and runs the application; never returns (the process ends with the loop's exit code,
// or 101 when start-up fails).
[[noreturn]] void run();

// The steps of start-up that end the program when they fail: one line on standard error, exit
// status 101.

inline constexpr std::size_t kContextStack = 8 * 1024 * 1024;
using ContextFactory = webview::Context (*)(webview::EmbeddedAssets);

// Builds the generated configuration around `assets` on a thread of its own with a stack of
// `stack_bytes`, and waits for it.
webview::Context context_on_thread(webview::EmbeddedAssets assets, std::size_t stack_bytes = kContextStack,
                                   ContextFactory build = &config::build_generated_context);

// Builds the framework application from the builder and the configuration.
std::unique_ptr<webview::App> build_application(webview::Builder& builder, webview::Context context);

}  // namespace pellix::shell
