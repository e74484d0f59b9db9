#pragma once
// Files protected for the current user (session.bin, subscription.bin). A file holds exactly the
// blob the data-protection service returned for the payload, with no header of our own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_paths.h"
#include "platform/result.h"

namespace pellix::store {

// Protects (true) or unprotects (false) `data`. The only error is "Windows 安全存储操作失败。";
// the service's own reason is dropped.
Result<std::string> dpapi_transform(std::string_view data, bool protect);

// The unprotected payload of the file at `path`; nullopt on any failure (missing, unreadable,
// not a blob of this user).
std::optional<std::string> read_protected(const std::filesystem::path& path);

// Protects `payload` and replaces the file at `path` whole: the blob goes to the sibling with
// the extension replaced by "tmp" (session.bin -> session.tmp), which is then renamed over the
// target, so a reader sees the old file or the new one and never a part; the blob is on disk
// before the rename, so a crash does not leave a cut one either. The file is private to the user
// (0600). Whatever entry is at the
// sibling's name beforehand (a file, a planted link) is replaced, never written through, so the
// target always ends up a regular file of this write. On failure the target is unchanged and a
// written sibling stays. Writers of one target inside this process take
// turns, so two of them can never interleave their bytes in the shared sibling. The folder
// must exist.
Status write_protected(const std::filesystem::path& path, std::string_view payload);

// The payload of `name` in the application data folder; when that file is missing or does not
// unprotect, the legacy copy ($APPDATA/Electron/name): its blob replaces the current entry as
// stored (through the "tmp" sibling as write_protected does; a link there is replaced, not
// written through; failures of the copy ignored) and its
// payload returned. nullopt when neither reads;
// then nothing but the application data folder has been created. Takes turns with
// remove_protected of the same name, so it never copies forward a file being removed.
std::optional<std::string> read_protected_migrating(const platform::AppPaths& paths, std::string_view name);

// Deletes `name` from the application data folder and from the legacy folder, each when it
// exists there, so that no later read brings the old content back. Only files are deleted: a
// folder by that name is a failed deletion. Errors: the data folder's error, or the system's text
// of a failed deletion; when the current file cannot be deleted the legacy one is left alone.
// Missing files or an unset APPDATA are fine.
Status remove_protected(const platform::AppPaths& paths, std::string_view name);

}  // namespace pellix::store
