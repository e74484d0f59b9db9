#pragma once
// Configuration records the webview framework is built from. Plain data, no GTK.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::webview {

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, row-major, not premultiplied
};

// The executable's application icon: one image per size, each a PNG file's bytes.
struct IconImage {
  int size = 0;
  std::span<const std::uint8_t> png;
};
using IconGroup = std::span<const IconImage>;

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string description;
  std::string package_name;
  std::string identifier;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a page of the embedded assets
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool drag_regions = true;  // the page may declare a drag region that moves the window
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool shadow = true;
  bool skip_taskbar = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool content_protected = false;
  bool file_drop = true;
  bool https_scheme = false;
  bool incognito = false;
  bool zoom_hotkeys = false;
  std::optional<std::string> theme;
  std::optional<std::string> background_color;
  std::optional<std::string> user_agent;
  std::optional<std::string> window_class;
  std::optional<std::string> data_directory;

  bool operator==(const WindowConfig&) const = default;
};

struct SecurityConfig {
  std::optional<std::string> content_security_policy;  // none: no policy is added to the page
  bool isolation = false;
  bool global_api_object = false;
  bool file_scheme = false;

  bool operator==(const SecurityConfig&) const = default;
};

// A permission set: which framework commands the pages of the named windows may call.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;  // framework command identifiers, e.g. "event:listen"
};

// The page files, looked up by path key ("/index.html"); every lookup decodes anew.
class AssetTable {
 public:
  virtual ~AssetTable() = default;
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  virtual std::vector<std::string_view> keys() const = 0;
};

struct EmbeddedAssets {
  const AssetTable* table = nullptr;
  std::vector<std::string> script_hashes;                       // "'sha256-…'" hash sources
  std::map<std::string, std::vector<std::string>> page_hashes;  // per page; empty here
};

struct Context {
  AppIdentity identity;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::vector<Capability> capabilities;
  EmbeddedAssets assets;
  // The executable's own application icon, from which the framework loads the default window
  // icon at the system's standard icon size.
  IconGroup icon_group;
  // The name of the installed program's resource folder: <prefix>/share/<name> beside the
  // executable's <prefix>/bin. Empty: the program has none, and resource lookups fail.
  std::string resource_folder;
  // The source tree, consulted for resources only by development builds; never set in a program
  // that is installed (it runs elevated and starts executables it finds among its resources).
  std::optional<std::filesystem::path> development_root;
};

}  // namespace pellix::webview
