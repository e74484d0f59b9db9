#pragma once
// Reading an archive held in memory behind one interface: ZIP archives (libzip, through their
// central directory) and tar archives, plain or gzip-compressed (libarchive).
//
// ZIP entries come in the order of the central directory, which is the archive's own list of
// its entries; local headers are read only to reach an entry's data. A ZIP name is the stored
// name exactly as the central directory holds it: no separator is converted (a backslash stays
// a backslash) and no character set is applied. Compared with an ASCII suffix byte for byte,
// it gives the same answer as the name decoded as UTF-8 when its bytes are UTF-8 and as code
// page 437 otherwise, since both keep every ASCII byte a character of its own.
// A tar entry gives its stored bytes (a pax path its UTF-8 text), whatever the process's locale.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace pellix::platform::archive {

enum class EntryKind : std::uint8_t {
  file,       // a regular file (every ZIP entry whose name does not end in "/")
  directory,  // a tar folder, or a ZIP entry whose name ends in "/"
  link,       // a tar symbolic or hard link
  other,      // a tar FIFO, device or anything else that holds no content of its own
};

struct Entry {
  std::string name;
  // The declared size of the content once unpacked, when the archive states one. Only a
  // declaration: the content read may be longer or shorter.
  std::optional<std::uint64_t> size;
  EntryKind kind = EntryKind::file;
};

// One pass over the entries, from the first. Use it from one thread at a time.
class Reader {
 public:
  // `bytes` must outlive the reader. Bytes that are neither a ZIP nor a tar archive fail with
  // the ZIP reader's text.
  static Result<Reader> open(std::string_view bytes);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // The next entry, opened for reading; nullopt after the last one; the reader's text when the
  // entry cannot be read or opened (a damaged local header, an encrypted or unknown method).
  Result<std::optional<Entry>> next();

  // The current entry's content, decompressed, in pieces of at most 64 KiB handed to `sink` as
  // they are unpacked. Fails with the reader's text (a CRC or size mismatch shows up at the
  // end), or with the first failure of `sink`, which ends the reading at once: a sink that
  // refuses to take more bounds what is ever unpacked.
  Status read_data(const std::function<Status(std::string_view)>& sink);

  struct Handle;

 private:
  explicit Reader(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace pellix::platform::archive
