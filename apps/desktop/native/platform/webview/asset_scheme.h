#pragma once
// The framework's scheme for the page's own files, apart from the webview that asks for them.
//
// The page lives at app://localhost/; only that origin is served. Another host, a port or user
// information names another origin, and a page (or anything it loads) must not be able to read
// the page's files from there.
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/webview/types.h"

namespace pellix::webview {

inline constexpr const char* kPageScheme = "app";
inline constexpr std::string_view kPageOrigin = "app://localhost";

// The asset key of a URI of the page's origin: its path, from the "/" after the origin up to a
// query or fragment ("app://localhost/index.html?x" gives "/index.html"). nullopt for a URI of
// any other origin.
std::optional<std::string_view> page_file_key(std::string_view uri);

// The page's address for a page of the embedded assets ("index.html").
std::string page_url(std::string_view page);

struct PageFile {
  std::string body;
  const char* content_type;
};

// The decoded file a URI names, or the reason it is not served (another origin, no such key).
Result<PageFile> serve_page_file(const EmbeddedAssets& assets, std::string_view uri);

}  // namespace pellix::webview
