#pragma once
// Archives made the way releases are packed, for tests: ZIP written byte by byte (so a test
// controls names, flags and damage exactly) and tar.gz written by libarchive.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellix::platform::archive::testing {

struct ZipEntry {
  std::string name;  // stored bytes, as given
  std::string data;  // stored uncompressed
  bool utf8_flag = false;
  // Declared uncompressed size, when it should differ from data.size().
  std::optional<std::uint64_t> declared_size;
  // The local header's signature is damaged, so the entry cannot be opened.
  bool broken_header = false;
};

// Entries laid out and listed in the given order.
std::string zip_archive(const std::vector<ZipEntry>& entries);

struct TarEntry {
  std::string name;  // stored bytes, as given
  std::string data;
  bool directory = false;
};

// A gzip-compressed ustar archive of the entries in order.
std::string tar_gz_archive(const std::vector<TarEntry>& entries);

}  // namespace pellix::platform::archive::testing
