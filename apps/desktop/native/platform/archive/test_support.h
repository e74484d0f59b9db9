#pragma once
// Archives made the way releases are packed, for tests: ZIP written byte by byte (so a test
// controls names, flags and damage exactly) and tar.gz written by libarchive.
#include <cstddef>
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
  // Stored deflated (method 8) instead of as it is.
  bool deflate = false;
  // With `deflate`: bytes put after the deflated data, which is then flushed but not finished,
  // so the stream is sound up to the end of `data` and broken from there on. A reader that
  // unpacks past the end of `data` fails; one that stopped before never sees them.
  std::string damaged_tail;
  // A compression method named in both headers instead of 0 or 8 (the data stays as above).
  std::optional<std::uint16_t> method;
  // Flagged as encrypted (general purpose bit 0).
  bool encrypted = false;
};

// Entries laid out in the given order. The central directory lists them in that order too, or
// in `directory_order` (indexes into `entries`) when it is given.
std::string zip_archive(const std::vector<ZipEntry>& entries, const std::vector<std::size_t>& directory_order = {});

struct TarEntry {
  enum class Type { file, directory, symlink, hardlink, fifo };
  std::string name;  // stored bytes, as given
  std::string data;  // a file's content; a link's target
  bool directory = false;
  Type type = Type::file;  // `directory` true means Type::directory
};

// A gzip-compressed ustar archive of the entries in order.
std::string tar_gz_archive(const std::vector<TarEntry>& entries);

}  // namespace pellix::platform::archive::testing
