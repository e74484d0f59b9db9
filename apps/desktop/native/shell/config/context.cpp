#include "shell/config/context.h"

#include "shell/config/embedded.h"

namespace pellix::shell::config {

webview::EmbeddedAssets embedded_asset_value() {
  webview::EmbeddedAssets value;
  value.table = &embedded_asset_table();
  value.script_hashes = {std::string(embedded_script_hash())};
  return value;
}

webview::Context build_generated_context(webview::EmbeddedAssets assets) {
  webview::Context ctx;
  ctx.identity = {
      .product_name = "Pellix",
      .version = "1.0.0",
      .description = "Pellix desktop client",
      .package_name = "kelo-ruvuvazuduz",
      .identifier = kIdentifier,
  };

  // Against the framework's defaults only the title, the size, the minimum size, resizing and
  // the native frame change.
  webview::WindowConfig main;
  main.label = kMainWindowLabel;
  main.url = "index.html";
  main.title = "Pellix";
  main.width = 380;
  main.height = 690;
  main.min_width = 360;
  main.min_height = 660;
  main.resizable = false;
  main.decorations = false;
  ctx.windows.push_back(main);

  ctx.security = {
      .content_security_policy = std::nullopt, .isolation = false, .global_api_object = false, .file_scheme = false};
  ctx.capabilities.push_back({.identifier = "default", .windows = {kMainWindowLabel}, .permissions = {"core:default"}});
  ctx.assets = std::move(assets);
  ctx.icon_group = application_icon_group();
  ctx.resource_folder = kResourceFolder;
#ifdef PELLIX_DEVELOPMENT_ROOT
  ctx.development_root = std::filesystem::path(PELLIX_DEVELOPMENT_ROOT);
#endif
  return ctx;
}

}  // namespace pellix::shell::config
