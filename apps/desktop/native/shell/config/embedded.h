#pragma once
// Tables generated at build time and compiled into the executable.
#include <string_view>

#include "platform/webview/brotli_assets.h"
#include "platform/webview/types.h"

namespace pellix::shell::config {

// The page's five files, Brotli-compressed, keyed by path ("/index.html").
const webview::BrotliAssetTable& embedded_asset_table();
// "'sha256-…'": the hash source of the decoded script bundle.
std::string_view embedded_script_hash();
// The application icon in its six sizes (PNG images).
webview::IconGroup application_icon_group();

}  // namespace pellix::shell::config
