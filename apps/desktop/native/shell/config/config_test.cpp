#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/config/context.h"
#include "shell/config/embedded.h"
#include "testing/test_support.h"

namespace pellix::shell::config {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AssetTable, EveryKeyDecodesToTheBuiltFile) {
  const auto& table = embedded_asset_table();
  ASSERT_EQ(table.keys().size(), 5u);
  int scripts = 0;
  for (std::string_view key : table.keys()) {
    SCOPED_TRACE(std::string(key));
    ASSERT_TRUE(key.starts_with("/"));
    auto decoded = table.get(key);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, read(fs::path(PELLIX_DIST_DIR) / key.substr(1)));
    if (key.ends_with(".js")) ++scripts;
  }
  EXPECT_EQ(scripts, 1);
  for (const char* key : {"/index.html", "/frog-icon.png", "/pellix-mark.svg"}) EXPECT_TRUE(table.get(key)) << key;
}

TEST(AssetTable, KeysMatchExactly) {
  const auto& table = embedded_asset_table();
  for (const char* key : {"/INDEX.HTML", "index.html", "/index.html ", "//index.html", "/", "", "/index.htm"})
    EXPECT_FALSE(table.get(key)) << key;
}

// The digest comes from the openssl program, not from the code that made the table.
std::string openssl_hash_source(const fs::path& file) {
  std::string command = "openssl dgst -sha256 -binary '" + file.string() + "' | openssl base64 -A";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (pclose(pipe) != 0) return {};
  return "'sha256-" + out + "'";
}

TEST(AssetTable, ScriptHashIsTheDigestOfTheDecodedBundle) {
  const auto& table = embedded_asset_table();
  std::string script;
  for (std::string_view key : table.keys())
    if (key.ends_with(".js")) script = *table.get(key);
  ASSERT_FALSE(script.empty());
  test_support::TempDir dir;
  const fs::path file = dir.path() / "bundle.js";
  std::ofstream(file, std::ios::binary) << script;

  const std::string expected = openssl_hash_source(file);
  ASSERT_EQ(expected.size(), 53u) << "openssl failed: " << expected;
  EXPECT_EQ(embedded_script_hash(), expected);
}

TEST(GeneratedContext, IdentityAndPermissions) {
  webview::Context ctx = build_generated_context(embedded_asset_value());
  EXPECT_EQ(ctx.identity.product_name, "Pellix");
  EXPECT_EQ(ctx.identity.version, "1.0.0");
  EXPECT_EQ(ctx.identity.description, "Pellix desktop client");
  EXPECT_EQ(ctx.identity.package_name, "kelo-ruvuvazuduz");
  EXPECT_EQ(ctx.identity.identifier, "com.quendor.kelo.ruvuvazuduz");
  ASSERT_EQ(ctx.capabilities.size(), 1u);
  EXPECT_EQ(ctx.capabilities[0].identifier, "default");
  EXPECT_EQ(ctx.capabilities[0].windows, std::vector<std::string>{"main"});
  EXPECT_EQ(ctx.capabilities[0].permissions, std::vector<std::string>{"core:default"});
  EXPECT_EQ(ctx.resource_folder, "pellix");
#ifdef PELLIX_EXPECT_DEVELOPMENT_ROOT
  EXPECT_EQ(ctx.development_root, fs::path(PELLIX_EXPECT_DEVELOPMENT_ROOT));
#else
  EXPECT_FALSE(ctx.development_root) << "an installed program must not look into a source tree";
#endif
}

// Every setting of the window and of the page's security, spelled out here rather than taken
// from the framework's defaults, so that a change of a default shows.
TEST(GeneratedContext, WindowAndSecurityEveryField) {
  webview::Context ctx = build_generated_context(embedded_asset_value());
  const webview::WindowConfig main{
      .label = "main",
      .url = "index.html",
      .title = "Pellix",
      .width = 380,
      .height = 690,
      .min_width = 360,
      .min_height = 660,
      .max_width = std::nullopt,
      .max_height = std::nullopt,
      .x = std::nullopt,
      .y = std::nullopt,
      .center = false,
      .resizable = false,
      .decorations = false,
      .drag_regions = true,
      .create = true,
      .visible = true,
      .focus = true,
      .maximizable = true,
      .minimizable = true,
      .closable = true,
      .shadow = true,
      .skip_taskbar = false,
      .fullscreen = false,
      .maximized = false,
      .transparent = false,
      .always_on_top = false,
      .always_on_bottom = false,
      .content_protected = false,
      .file_drop = true,
      .https_scheme = false,
      .incognito = false,
      .zoom_hotkeys = false,
      .theme = std::nullopt,
      .background_color = std::nullopt,
      .user_agent = std::nullopt,
      .window_class = std::nullopt,
      .data_directory = std::nullopt,
  };
  ASSERT_EQ(ctx.windows.size(), 1u);
  EXPECT_TRUE(ctx.windows[0] == main);
  const webview::SecurityConfig security{
      .content_security_policy = std::nullopt,
      .isolation = false,
      .global_api_object = false,
      .file_scheme = false,
  };
  EXPECT_TRUE(ctx.security == security);

  // The asset value is taken unchanged.
  EXPECT_EQ(ctx.assets.table, &embedded_asset_table());
  EXPECT_EQ(ctx.assets.script_hashes, std::vector<std::string>{std::string(embedded_script_hash())});
  EXPECT_TRUE(ctx.assets.page_hashes.empty());
}

TEST(GeneratedContext, ApplicationIconHasSixSizes) {
  std::vector<int> sizes;
  for (const auto& image : application_icon_group()) {
    sizes.push_back(image.size);
    ASSERT_GT(image.png.size(), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.png.data()) + 1, 3), "PNG");
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
}

}  // namespace
}  // namespace pellix::shell::config
