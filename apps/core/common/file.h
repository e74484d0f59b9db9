#pragma once
// Reading a file that the configuration names. A path may lead to a FIFO that never ends, a
// device that never stops giving bytes, or a file swapped for one of those after `check` looked
// at it; only a regular file is read, and only up to a bound.
#include <cstddef>
#include <expected>
#include <string>

namespace pellix::core {

// The whole of the regular file at `path`, or a reason (without the path) when it is something
// else, holds more than `max_bytes`, or cannot be read.
std::expected<std::string, std::string> read_regular_file(const std::string& path, std::size_t max_bytes);

}  // namespace pellix::core
