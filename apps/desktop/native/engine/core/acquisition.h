#pragma once
// Obtaining the core executable: the override, the local copy, the installation copy, or the
// pinned release downloaded and unpacked into the application data folder.
//
// This platform runs the core's Linux build: the executable is `sing-box` (where the Windows
// program has sing-box.exe) in the application data folder, in the installation resources
// ("sing-box/sing-box") and in the release archive (an entry ending in "/sing-box"), and the
// release archive is the .tar.gz for linux-amd64. The reader takes the ZIP form as well.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/app_paths.h"
#include "platform/result.h"
#include "settings.h"

namespace pellix::engine::core {

inline constexpr std::string_view kCoreVersion = "1.14.3";
inline constexpr std::string_view kCoreExecutable = "sing-box";
inline constexpr std::string_view kCoreOverrideVariable = "KELO_SING_BOX_PATH";
// The longest release archive, and the longest executable in it, taken.
inline constexpr std::uint64_t kCoreSizeLimit = 104'857'600;

// "sing-box-<version>-linux-amd64.tar.gz"
std::string core_archive_name();
// The release base, "/v", the version, "/" and the archive's name.
std::string core_archive_url(const Settings& settings);

// The executable's path, in this order:
// 1. KELO_SING_BOX_PATH, unchanged, when it is set, UTF-8 and names something present (a
//    relative value against the current folder); otherwise silently the next place;
// 2. the application data folder (its error ends the call);
// 3. `sing-box` there;
// 4. the installation copy;
// 5. the release archive downloaded (no time limit; the proxy from the environment), its
//    SHA-256 compared with the pinned digest before anything is unpacked (a mismatch, or no
//    pinned digest, is an invalid archive and no request is made without one), the first entry
//    (in central-directory order for a ZIP) that is a regular file and whose stored name ends in
//    "/sing-box" unpacked, at most its declared size and kCoreSizeLimit bytes, to
//    `sing-box.download`, made executable for the user alone (0700) and renamed to `sing-box`.
// Present means the file system reports on the path, following links; file or folder alike.
// Places 3 to 5 are taken by one call at a time in this process, so two downloads never write
// the temporary file at once and a call that waited finds the copy the other one made.
Result<std::filesystem::path> ensure_core_binary(const platform::AppPaths& paths, const Settings& settings);

}  // namespace pellix::engine::core
