#pragma once
// Where the back end keeps its files and finds what the installer put beside it.
//
// Nothing is cached: every call reads the environment and the file system afresh.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/app_paths.h"
#include "platform/result.h"

namespace pellix::store {

// The user's data folder ($XDG_DATA_HOME when it is an absolute path, else ~/.local/share)
// joined with the application identifier, created with all missing parents on every call. The
// folder itself is private to the user (0700): made so, or narrowed to it when it is wider.
// Errors: "无法确定应用数据文件夹。" when neither variable gives an absolute folder, else the
// system's text of the failed creation.
Result<std::filesystem::path> app_data_dir(const platform::AppPaths& paths);

// `rules` inside the application data folder, created on every call, private like it.
Result<std::filesystem::path> rules_dir(const platform::AppPaths& paths);

// The path of an installation resource (`name` uses "/" separators): the installation resource
// folder's copy when it exists (file or folder), else the development tree's copy, else
// "找不到资源文件：" + name; "无法确定安装资源文件夹。" when the framework could not determine
// the installation resource folder (empty, or relative). The development tree is consulted only
// when the framework set `development_root` (development builds): an installed program runs
// elevated and starts executables it resolves here, so it must never take them from a source
// tree.
Result<std::filesystem::path> resolve_resource(const platform::AppPaths& paths, std::string_view name);

// $APPDATA/Electron, where an older build kept its protected files; nullopt when APPDATA is
// unset or empty (an empty value would otherwise name a folder relative to the working
// directory).
std::optional<std::filesystem::path> legacy_dir();

}  // namespace pellix::store
