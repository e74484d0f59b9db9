#pragma once
// What the framework's path service knows about the running application, as plain data so that
// the subsystems can be tested without a window.
#include <filesystem>
#include <optional>
#include <string>

namespace pellix::platform {

struct AppPaths {
  // Application identifier; the application data folder is the user's data folder joined with it.
  std::string identifier;
  // Installation resource folder: <prefix>/share/pellix beside <prefix>/bin/pellix.
  std::filesystem::path resource_dir;
  // The source tree's root; set only in development builds, never in an installed program.
  std::optional<std::filesystem::path> development_root;
};

}  // namespace pellix::platform
