#pragma once
// The generated application configuration: identity, the one window, the page's security
// settings, the permission set, the embedded page files and the application icon. Everything
// here is a constant of the build.
#include "platform/webview/types.h"

namespace pellix::shell::config {

inline constexpr const char* kIdentifier = "com.quendor.kelo.ruvuvazuduz";
inline constexpr const char* kMainWindowLabel = "main";
// The installed program's resource folder: <prefix>/share/pellix.
inline constexpr const char* kResourceFolder = "pellix";

// The embedded page files with their lookup and the script hash list.
webview::EmbeddedAssets embedded_asset_value();

// Assembles the configuration around the embedded-asset value, which it takes unchanged.
webview::Context build_generated_context(webview::EmbeddedAssets assets);

}  // namespace pellix::shell::config
