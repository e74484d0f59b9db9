#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/config/context.h"
#include "shell/config/embedded.h"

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

TEST(AssetTable, ScriptHashIsTheDigestOfTheDecodedBundle) {
  const auto& table = embedded_asset_table();
  std::string script;
  for (std::string_view key : table.keys())
    if (key.ends_with(".js")) script = *table.get(key);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  std::string hash(embedded_script_hash());
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(hash, "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'");
}

TEST(GeneratedContext, WindowIdentityAndSecurity) {
  webview::Context ctx = build_generated_context(embedded_asset_value());
  EXPECT_EQ(ctx.identity.product_name, "Pellix");
  EXPECT_EQ(ctx.identity.version, "1.0.0");
  EXPECT_EQ(ctx.identity.identifier, "com.quendor.kelo.ruvuvazuduz");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Pellix");
  EXPECT_EQ(w.width, 380);
  EXPECT_EQ(w.height, 690);
  EXPECT_EQ(w.min_width, 360);
  EXPECT_EQ(w.min_height, 660);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.drag_regions && w.visible && w.focus && w.shadow);
  EXPECT_FALSE(w.skip_taskbar || w.zoom_hotkeys || w.incognito || w.https_scheme || w.center);
  EXPECT_FALSE(ctx.security.content_security_policy || ctx.security.isolation || ctx.security.global_api_object ||
               ctx.security.file_scheme);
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
