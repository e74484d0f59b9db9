#include "platform/archive/test_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <array>
#include <stdexcept>
#include <string_view>

namespace pellix::platform::archive::testing {
namespace {

std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Raw deflate (RFC 1951), as a ZIP entry of method 8 holds it; with `finish` false the stream is
// only flushed to a byte boundary, as if more were to follow.
std::string deflate_raw(std::string_view data, bool finish = true) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int code = deflate(&stream, finish ? Z_FINISH : Z_FULL_FLUSH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (code != (finish ? Z_STREAM_END : Z_OK)) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

std::string zip_archive(const std::vector<ZipEntry>& entries, const std::vector<std::size_t>& directory_order) {
  std::string out;
  std::vector<std::string> records;
  for (const ZipEntry& e : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(e.data);
    const std::string stored = e.deflate ? deflate_raw(e.data, e.damaged_tail.empty()) + e.damaged_tail : e.data;
    const auto size = static_cast<std::uint32_t>(stored.size());
    const auto declared = static_cast<std::uint32_t>(e.declared_size.value_or(e.data.size()));
    const std::uint32_t flags = (e.utf8_flag ? 0x0800 : 0) | (e.encrypted ? 0x0001 : 0);
    const std::uint32_t method = e.method.value_or(e.deflate ? 8 : 0);
    // Local file header, sizes known up front.
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, size);
    put32(out, declared);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += stored;
    // Central directory record.
    std::string& directory = records.emplace_back();
    put32(directory, 0x02014b50);
    put16(directory, 0x031E);  // made by Unix, version 3.0
    put16(directory, 20);
    put16(directory, flags);
    put16(directory, method);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, declared);
    put16(directory, static_cast<std::uint32_t>(e.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0100755u << 16);  // external attributes: a regular file, rwxr-xr-x
    put32(directory, offset);
    directory += e.name;
  }
  std::string directory;
  if (directory_order.empty()) {
    for (const std::string& record : records) directory += record;
  } else {
    for (std::size_t i : directory_order) directory += records.at(i);
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  const auto listed = static_cast<std::uint32_t>(directory_order.empty() ? entries.size() : directory_order.size());
  put16(out, listed);
  put16(out, listed);
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

std::string tar_gz_archive(const std::vector<TarEntry>& entries) {
  struct archive* a = ::archive_write_new();
  if (a == nullptr || ::archive_write_set_format_ustar(a) != ARCHIVE_OK ||
      ::archive_write_add_filter_gzip(a) != ARCHIVE_OK) {
    throw std::runtime_error("tar.gz writer");
  }
  std::string out;
  ::archive_write_open2(
      a, &out, nullptr,
      [](struct archive*, void* sink, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(sink)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr, nullptr);
  for (const TarEntry& e : entries) {
    struct archive_entry* entry = ::archive_entry_new();
    // The raw bytes, never converted: a test names exactly what the archive stores.
    ::archive_entry_copy_pathname(entry, e.name.c_str());
    const TarEntry::Type type = e.directory ? TarEntry::Type::directory : e.type;
    const bool content = type == TarEntry::Type::file;
    switch (type) {
      case TarEntry::Type::file:
        ::archive_entry_set_filetype(entry, AE_IFREG);
        break;
      case TarEntry::Type::directory:
        ::archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Type::symlink:
        ::archive_entry_set_filetype(entry, AE_IFLNK);
        ::archive_entry_copy_symlink(entry, e.data.c_str());
        break;
      case TarEntry::Type::hardlink:
        ::archive_entry_set_filetype(entry, AE_IFREG);
        ::archive_entry_copy_hardlink(entry, e.data.c_str());
        break;
      case TarEntry::Type::fifo:
        ::archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    ::archive_entry_set_perm(entry, 0755);
    ::archive_entry_set_size(entry, static_cast<la_int64_t>(content ? e.data.size() : 0));
    if (::archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(::archive_error_string(a));
    if (content && !e.data.empty()) {
      ::archive_write_data(a, e.data.data(), e.data.size());
    }
    ::archive_entry_free(entry);
  }
  ::archive_write_close(a);
  ::archive_write_free(a);
  return out;
}

}  // namespace pellix::platform::archive::testing
