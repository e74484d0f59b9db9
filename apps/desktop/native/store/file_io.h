#pragma once
// Whole-file reads and writes that report failures as values, never as exceptions.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace pellix::store {

// The file's bytes, or nullopt when it cannot be opened or read (missing, denied, a folder).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The same read, with the system's error text when the file cannot be opened or read.
Result<std::string> read_file_or_error(const std::filesystem::path& path);

// Creates or truncates `path` and writes `bytes`; the system's error text on failure.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pellix::store
