#include "platform/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <zip.h>

#include <array>

namespace pellix::platform::archive {

struct Reader::Handle {
  virtual ~Handle() = default;
  virtual Result<std::optional<Entry>> next() = 0;
  virtual Status read_data(const std::function<Status(std::string_view)>& sink) = 0;
};

namespace {

constexpr std::size_t kPiece = 1 << 16;

// --- ZIP, over libzip: its entry index is the central directory's order ---

std::string zip_error_text(zip_error_t& error) {
  std::string text = ::zip_error_strerror(&error);
  ::zip_error_fini(&error);
  return text;
}

class ZipHandle final : public Reader::Handle {
 public:
  explicit ZipHandle(zip_t* zip) : zip_(zip), count_(::zip_get_num_entries(zip, 0)) {}
  ZipHandle(const ZipHandle&) = delete;
  ZipHandle& operator=(const ZipHandle&) = delete;
  ~ZipHandle() override {
    close_entry();
    ::zip_discard(zip_);  // read only: nothing to write back
  }

  Result<std::optional<Entry>> next() override {
    close_entry();
    if (count_ < 0 || index_ >= static_cast<zip_uint64_t>(count_)) return std::optional<Entry>{};
    const zip_uint64_t index = index_++;
    // Raw: the stored bytes, not a decoded or Unicode-extra-field form of them.
    const char* name = ::zip_get_name(zip_, index, ZIP_FL_ENC_RAW);
    if (name == nullptr) return fail(std::string(::zip_strerror(zip_)));
    Entry entry;
    entry.name = name;
    entry.kind = entry.name.ends_with('/') ? EntryKind::directory : EntryKind::file;
    zip_stat_t stat;
    ::zip_stat_init(&stat);
    if (::zip_stat_index(zip_, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0) entry.size = stat.size;
    file_ = ::zip_fopen_index(zip_, index, 0);
    if (file_ == nullptr) return fail(std::string(::zip_strerror(zip_)));
    return std::optional<Entry>(std::move(entry));
  }

  Status read_data(const std::function<Status(std::string_view)>& sink) override {
    if (file_ == nullptr) return fail(std::string("no entry is open"));
    std::array<char, kPiece> buffer;
    for (;;) {
      const zip_int64_t n = ::zip_fread(file_, buffer.data(), buffer.size());
      if (n == 0) return {};
      if (n < 0) return fail(std::string(::zip_file_strerror(file_)));
      if (Status s = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !s) return s;
    }
  }

 private:
  void close_entry() {
    if (file_ != nullptr) ::zip_fclose(file_);
    file_ = nullptr;
  }

  zip_t* zip_;
  zip_int64_t count_;
  zip_uint64_t index_ = 0;
  zip_file_t* file_ = nullptr;
};

// --- tar and tar.gz, over libarchive ---

// libarchive converts entry names into the calling thread's locale, and drops a name that does
// not convert. Under a UTF-8 locale a pax path always converts and a ustar name keeps its bytes,
// so each call runs under one, on this thread only.
class Utf8Locale {
 public:
  Utf8Locale() {
    static const locale_t utf8 = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(utf8);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;
  ~Utf8Locale() {
    if (previous_ != static_cast<locale_t>(nullptr)) ::uselocale(previous_);
  }

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

std::string error_text(struct archive* a) {
  const char* text = ::archive_error_string(a);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("archive read error");
}

EntryKind kind_of(struct archive_entry* entry) {
  // A hard link is stored with the type of what it names but holds no content of its own.
  if (::archive_entry_hardlink(entry) != nullptr) return EntryKind::link;
  switch (::archive_entry_filetype(entry)) {
    case AE_IFREG:
      return EntryKind::file;
    case AE_IFDIR:
      return EntryKind::directory;
    case AE_IFLNK:
      return EntryKind::link;
    default:
      return EntryKind::other;
  }
}

class TarHandle final : public Reader::Handle {
 public:
  explicit TarHandle(struct archive* a) : a_(a) {}
  TarHandle(const TarHandle&) = delete;
  TarHandle& operator=(const TarHandle&) = delete;
  ~TarHandle() override { ::archive_read_free(a_); }

  Result<std::optional<Entry>> next() override {
    Utf8Locale locale;
    struct archive_entry* entry = nullptr;
    const int r = ::archive_read_next_header(a_, &entry);
    if (r == ARCHIVE_EOF) return std::optional<Entry>{};
    // A warning (a name that would not convert) still gives a usable entry.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(error_text(a_));
    Entry out;
    if (const char* name = ::archive_entry_pathname(entry)) out.name = name;
    if (::archive_entry_size_is_set(entry)) {
      const la_int64_t size = ::archive_entry_size(entry);
      if (size >= 0) out.size = static_cast<std::uint64_t>(size);
    }
    out.kind = kind_of(entry);
    return std::optional<Entry>(std::move(out));
  }

  Status read_data(const std::function<Status(std::string_view)>& sink) override {
    Utf8Locale locale;
    std::array<char, kPiece> buffer;
    for (;;) {
      const la_ssize_t n = ::archive_read_data(a_, buffer.data(), buffer.size());
      if (n == 0) return {};
      if (n < 0) return fail(error_text(a_));
      if (Status s = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !s) return s;
    }
  }

 private:
  struct archive* a_;
};

Result<std::unique_ptr<Reader::Handle>> open_tar(std::string_view bytes) {
  Utf8Locale locale;
  struct archive* a = ::archive_read_new();
  if (a == nullptr) return fail(std::string("archive reader could not be created"));
  auto handle = std::make_unique<TarHandle>(a);
  if (::archive_read_support_format_tar(a) != ARCHIVE_OK || ::archive_read_support_filter_gzip(a) != ARCHIVE_OK) {
    return fail(error_text(a));
  }
  if (::archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return fail(error_text(a));
  return std::unique_ptr<Reader::Handle>(std::move(handle));
}

Result<std::unique_ptr<Reader::Handle>> open_zip(std::string_view bytes) {
  zip_error_t error;
  ::zip_error_init(&error);
  zip_source_t* source = ::zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return fail(zip_error_text(error));
  zip_t* zip = ::zip_open_from_source(source, ZIP_RDONLY, &error);
  if (zip == nullptr) {
    ::zip_source_free(source);  // still ours when the open failed
    return fail(zip_error_text(error));
  }
  ::zip_error_fini(&error);
  return std::unique_ptr<Reader::Handle>(std::make_unique<ZipHandle>(zip));
}

}  // namespace

Reader::Reader(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(std::string_view bytes) {
  auto zip = open_zip(bytes);
  if (zip) return Reader(std::move(*zip));
  // No central directory: a tar archive, or nothing readable (then the ZIP reader's text).
  auto tar = open_tar(bytes);
  if (tar) return Reader(std::move(*tar));
  return fail(std::move(zip.error()));
}

Result<std::optional<Entry>> Reader::next() { return handle_->next(); }

Status Reader::read_data(const std::function<Status(std::string_view)>& sink) { return handle_->read_data(sink); }

}  // namespace pellix::platform::archive
