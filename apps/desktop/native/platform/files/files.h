#pragma once
// File-system operations whose exact system calls matter for safety: the entry at a path is
// replaced or deleted itself, and a symbolic link found there is never followed. The program
// runs with raised rights, so a link planted in its data folder must not turn one of its writes
// into a write of the file the link points to.
#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace pellix::platform::files {

// Puts a new regular file holding `bytes` at `path`: whatever file or link is there is deleted
// first (a link itself, never its target), then the file is created exclusively, so an entry
// that reappears in between makes the call fail instead of being written through. The new file
// is readable and writable by this user alone (0600). A folder at
// `path` is left alone and is an error. On failure the system's error text; the entry may then
// be gone or hold part of `bytes`.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Deletes the entry at `path` when it is a file or a link (a link itself, never its target); a
// folder is not a file and stays, with the system's text ("Is a directory"). A missing entry is
// no error.
Status delete_file(const std::filesystem::path& path);

}  // namespace pellix::platform::files
