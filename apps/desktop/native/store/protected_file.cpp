#include "store/protected_file.h"

#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/files/files.h"
#include "platform/protect/protect.h"
#include "store/file_io.h"
#include "store/messages.h"
#include "store/paths.h"

namespace pellix::store {
namespace fs = std::filesystem;

namespace {

// One lock per path and purpose, for as long as the process lives (a handful of files at most).
std::mutex& path_lock(std::string_view purpose, const fs::path& path) {
  static std::mutex registry_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  std::lock_guard guard(registry_lock);
  std::unique_ptr<std::mutex>& slot = locks[std::string(purpose) + key.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Writers of one target. The subscription save and its refresh run on different threads and
// share the temporary sibling: without this, their bytes could interleave there and the rename
// would put a corrupt blob in place.
std::mutex& target_lock(const fs::path& target) { return path_lock("write:", target); }

// A migrating read and a removal of one name take turns: a read between the removal's two
// deletions (the current file gone, the legacy one still there) would copy the legacy file
// forward again and bring back what was removed (a signed-out session, a deleted subscription).
std::mutex& name_lock(const fs::path& current) { return path_lock("name:", current); }

// Deletes the file at `path`. Only a file is deleted: a folder by that name stays and is a
// failed deletion with the system's text, never a success that leaves the name taken.
Status remove_if_present(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return {};  // no metadata: nothing to delete
  std::lock_guard guard(target_lock(path));
  return platform::files::delete_file(path);
}

}  // namespace

Result<std::string> dpapi_transform(std::string_view data, bool protect) {
  Result<std::string> out = protect ? platform::protect_data(data) : platform::unprotect_data(data);
  if (!out) return fail(std::string(messages::kProtectFailed));
  return out;
}

std::optional<std::string> read_protected(const fs::path& path) {
  std::optional<std::string> blob = read_whole_file(path);
  if (!blob) return std::nullopt;
  Result<std::string> payload = dpapi_transform(*blob, false);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

Status write_protected(const fs::path& path, std::string_view payload) {
  Result<std::string> blob = dpapi_transform(payload, true);
  if (!blob) return fail(std::move(blob.error()));
  fs::path temporary = path;
  temporary.replace_extension("tmp");

  std::lock_guard guard(target_lock(path));
  // Anything at the sibling's name was left there by someone: a failed earlier write, or a link
  // planted to have this write land elsewhere. It is replaced, never written through, and the
  // rename then moves our own regular file, already on disk, into place.
  return platform::files::replace_file(path, temporary, *blob);
}

std::optional<std::string> read_protected_migrating(const platform::AppPaths& paths, std::string_view name) {
  Result<fs::path> data = app_data_dir(paths);
  if (!data) return std::nullopt;
  const fs::path current = *data / fs::path(name);
  std::lock_guard turn(name_lock(current));
  if (std::optional<std::string> payload = read_protected(current)) return payload;

  std::optional<fs::path> legacy = legacy_dir();
  if (!legacy) return std::nullopt;
  // Read the legacy blob once: the bytes copied forward are the bytes that were unprotected.
  std::optional<std::string> blob = read_whole_file(*legacy / fs::path(name));
  if (!blob) return std::nullopt;
  Result<std::string> payload = dpapi_transform(*blob, false);
  if (!payload) return std::nullopt;

  std::error_code ec;
  fs::create_directories(current.parent_path(), ec);
  {
    std::lock_guard guard(target_lock(current));
    fs::path temporary = current;
    temporary.replace_extension("tmp");
    // Replaces whatever is at the current name, a link included, without writing through it,
    // and through the sibling, so a crash never leaves half a copy there.
    (void)platform::files::replace_file(current, temporary, *blob);  // a failed copy still answers the legacy payload
  }
  return std::move(*payload);
}

Status remove_protected(const platform::AppPaths& paths, std::string_view name) {
  Result<fs::path> data = app_data_dir(paths);
  if (!data) return fail(std::move(data.error()));
  const fs::path current = *data / fs::path(name);
  std::lock_guard turn(name_lock(current));
  if (Status removed = remove_if_present(current); !removed) return removed;
  if (std::optional<fs::path> legacy = legacy_dir()) {
    if (Status removed = remove_if_present(*legacy / fs::path(name)); !removed) return removed;
  }
  return {};
}

}  // namespace pellix::store
