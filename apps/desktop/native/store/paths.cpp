#include "store/paths.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "platform/files/files.h"
#include "store/messages.h"

namespace pellix::store {
namespace fs = std::filesystem;

namespace {

// An absolute folder from the environment, or nullopt for unset, empty or relative values.
std::optional<fs::path> absolute_env(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// The folder and everything in it hold the user's credentials and destinations: it is made
// private (0700), and a wider folder of ours left by an older build is narrowed.
Result<fs::path> ensure_private_dir(fs::path dir) {
  if (Status made = platform::files::make_private_dir(dir); !made) return fail(std::move(made.error()));
  return dir;
}

}  // namespace

Result<fs::path> app_data_dir(const platform::AppPaths& paths) {
  std::optional<fs::path> data_home = absolute_env("XDG_DATA_HOME");
  if (!data_home) {
    std::optional<fs::path> home = absolute_env("HOME");
    if (!home) return fail(std::string(messages::kNoDataFolder));
    data_home = *home / ".local" / "share";
  }
  return ensure_private_dir(*data_home / paths.identifier);
}

Result<fs::path> rules_dir(const platform::AppPaths& paths) {
  Result<fs::path> data = app_data_dir(paths);
  if (!data) return data;
  return ensure_private_dir(*data / "rules");
}

Result<fs::path> resolve_resource(const platform::AppPaths& paths, std::string_view name) {
  // A relative folder means the framework could not place the executable: it would name a
  // folder under the working directory, not the installation.
  if (paths.resource_dir.empty() || !paths.resource_dir.is_absolute()) {
    return fail(std::string(messages::kNoResourceFolder));
  }
  std::error_code ec;
  fs::path installed = paths.resource_dir / fs::path(name);
  if (fs::exists(installed, ec)) return installed;

  if (paths.development_root && !paths.development_root->empty()) {
    const fs::path& root = *paths.development_root;
    constexpr std::string_view kRules = "route-rules/";
    constexpr std::string_view kCore = "sing-box/";
    fs::path candidate;
    if (name.starts_with(kRules)) {
      candidate = root / "packages" / fs::path(name);
    } else if (name.starts_with(kCore)) {
      candidate = root / "apps/desktop/resources/sing-box" / fs::path(name.substr(kCore.size()));
    } else {
      candidate = root / "apps/desktop" / fs::path(name);
    }
    if (fs::exists(candidate, ec)) return candidate;
  }
  return fail(std::string(messages::kResourceNotFound) + std::string(name));
}

std::optional<fs::path> legacy_dir() {
  const char* value = std::getenv("APPDATA");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value) / "Electron";
}

}  // namespace pellix::store
