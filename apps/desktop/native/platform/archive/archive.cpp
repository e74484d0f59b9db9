#include "platform/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <array>

namespace pellix::platform::archive {
namespace {

// libarchive converts entry names into the calling thread's locale, and drops a name that does
// not convert. Under a UTF-8 locale every name converts (ZIP names without the UTF-8 flag through
// CP437, which maps all 256 bytes), so each call runs under one, on this thread only.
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

}  // namespace

struct Reader::Handle {
  struct archive* a = nullptr;
  ~Handle() {
    if (a != nullptr) ::archive_read_free(a);
  }
};

Reader::Reader(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(std::string_view bytes) {
  Utf8Locale locale;
  auto handle = std::make_unique<Handle>();
  handle->a = ::archive_read_new();
  if (handle->a == nullptr) return fail("archive reader could not be created");
  struct archive* a = handle->a;
  // The seekable ZIP reader walks the central directory; the streaming one would trust local
  // headers alone.
  if (::archive_read_support_format_zip_seekable(a) != ARCHIVE_OK ||
      ::archive_read_support_format_tar(a) != ARCHIVE_OK ||
      ::archive_read_support_filter_gzip(a) != ARCHIVE_OK ||
      ::archive_read_set_format_option(a, "zip", "hdrcharset", "CP437") != ARCHIVE_OK) {
    return fail(error_text(a));
  }
  if (::archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return fail(error_text(a));
  return Reader(std::move(handle));
}

Result<std::optional<Entry>> Reader::next() {
  Utf8Locale locale;
  struct archive_entry* entry = nullptr;
  const int r = ::archive_read_next_header(handle_->a, &entry);
  if (r == ARCHIVE_EOF) return std::optional<Entry>{};
  // A warning (a name that would not convert) still gives a usable entry.
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(error_text(handle_->a));
  Entry out;
  if (const char* name = ::archive_entry_pathname(entry)) out.name = name;
  if (::archive_entry_size_is_set(entry)) {
    const la_int64_t size = ::archive_entry_size(entry);
    if (size >= 0) out.size = static_cast<std::uint64_t>(size);
  }
  return std::optional<Entry>(std::move(out));
}

Status Reader::read_data(const std::function<Status(std::string_view)>& sink) {
  Utf8Locale locale;
  std::array<char, 1 << 16> buffer;
  for (;;) {
    const la_ssize_t n = ::archive_read_data(handle_->a, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) return fail(error_text(handle_->a));
    if (Status s = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !s) return s;
  }
}

}  // namespace pellix::platform::archive
