#pragma once
// Reading an archive held in memory, over libarchive: ZIP archives (through their central
// directory) and tar archives, plain or gzip-compressed, behind one interface.
//
// Entry names, as returned: a ZIP entry flagged as UTF-8 gives its UTF-8 name; any other ZIP
// entry's name is read as code page 437, so each stored byte is one character and ASCII stays
// ASCII; a tar entry gives its stored bytes (a pax path its UTF-8 text). A flagged ZIP name whose
// bytes are not UTF-8 comes back empty. Names are read the same way whatever the process's
// locale.
//
// ZIP entries come in the order of their local headers in the file, which is the order of the
// central directory in every archive whose writer lays entries out as it lists them. The ZIP
// reader turns a backslash in a name into a slash (ZIP tools on Windows stored them so).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace pellix::platform::archive {

struct Entry {
  std::string name;
  // The declared size of the content once unpacked, when the archive states one.
  std::optional<std::uint64_t> size;
};

// One pass over the entries, from the first. Use it from one thread at a time.
class Reader {
 public:
  // `bytes` must outlive the reader. Fails with the reader's text when the bytes are no archive
  // of these forms.
  static Result<Reader> open(std::string_view bytes);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // The next entry; nullopt after the last one; the reader's text when the entry cannot be read.
  Result<std::optional<Entry>> next();

  // The current entry's content, decompressed, in pieces handed to `sink`. Fails with the
  // reader's text, or with the first failure of `sink`, which ends the reading.
  Status read_data(const std::function<Status(std::string_view)>& sink);

 private:
  struct Handle;
  explicit Reader(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace pellix::platform::archive
