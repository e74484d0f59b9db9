#pragma once
// Whole-file reads that report failures as values, never as exceptions. Writes go through
// platform/files, which never follows a planted link and keeps the files private.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace pellix::store {

// The file's bytes, or nullopt when it cannot be opened or read (missing, denied, a folder).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The same read, with the system's error text when the file cannot be opened or read.
Result<std::string> read_file_or_error(const std::filesystem::path& path);

}  // namespace pellix::store
