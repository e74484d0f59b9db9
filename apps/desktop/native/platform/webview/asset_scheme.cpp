#include "platform/webview/asset_scheme.h"

namespace pellix::webview {
namespace {

const char* content_type_for(std::string_view key) {
  struct Type {
    std::string_view suffix;
    const char* type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},      {".json", "application/json"},
  };
  for (const Type& t : kTypes)
    if (key.ends_with(t.suffix)) return t.type;
  return "application/octet-stream";
}

}  // namespace

std::optional<std::string_view> page_file_key(std::string_view uri) {
  // The origin ends where the path begins: "app://localhost:1/" and "app://localhost.evil/" do
  // not start with the origin followed by "/".
  if (!uri.starts_with(kPageOrigin) || uri.substr(kPageOrigin.size(), 1) != "/") return std::nullopt;
  std::string_view path = uri.substr(kPageOrigin.size());
  return path.substr(0, path.find_first_of("?#"));
}

std::string page_url(std::string_view page) { return std::string(kPageOrigin) + "/" + std::string(page); }

Result<PageFile> serve_page_file(const EmbeddedAssets& assets, std::string_view uri) {
  std::optional<std::string_view> key = page_file_key(uri);
  if (!key) return fail("not the page's origin: " + std::string(uri));
  std::optional<std::string> body = assets.table ? assets.table->get(*key) : std::nullopt;
  if (!body) return fail("asset not found: " + std::string(*key));
  return PageFile{std::move(*body), content_type_for(*key)};
}

}  // namespace pellix::webview
