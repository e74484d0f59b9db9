#include "engine/core/acquisition.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "engine/core/messages.h"
#include "platform/archive/archive.h"
#include "platform/digest/sha256.h"
#include "platform/files/files.h"
#include "platform/http/http.h"
#include "platform/utf8.h"
#include "store/paths.h"

namespace pellix::engine::core {
namespace fs = std::filesystem;
namespace http = platform::http;

namespace {

std::string text(std::string_view view) { return std::string(view); }

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Downloads, checks and unpacks the release into `dir`; the path of the executable.
Result<fs::path> download_core(const fs::path& dir, const Settings& settings) {
  // No pinned digest: nothing downloaded could be trusted, so nothing is downloaded.
  if (settings.core_archive_sha256.empty()) return fail(text(messages::kArchiveInvalid));

  auto client = http::Client::create(http::ClientOptions{});
  if (!client) return fail(text(messages::kDownloadFailed));
  http::Request request;
  request.url = core_archive_url(settings);
  request.max_body_bytes = kCoreSizeLimit;
  auto response = client->send(std::move(request));
  if (!response) return fail(text(messages::kDownloadFailed));
  const int status = response->status();
  if (status < 200 || status > 299) {
    return fail(text(messages::kDownloadStatusPrefix) + std::to_string(status) + text(messages::kDownloadStatusSuffix));
  }
  auto body = std::move(*response).body();
  if (!body) {
    if (body.error().kind == http::Error::Kind::body_too_large) return fail(text(messages::kArchiveSize));
    return fail(text(messages::kReadFailed));
  }
  if (body->size() > kCoreSizeLimit) return fail(text(messages::kArchiveSize));

  // The program runs what it unpacks with administrator rights: only the pinned release passes.
  std::string digest = settings.core_archive_sha256;
  for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (platform::sha256_hex(*body) != digest) return fail(text(messages::kArchiveInvalid));

  auto reader = platform::archive::Reader::open(*body);
  if (!reader) return fail(text(messages::kArchiveInvalid));
  const std::string suffix = "/" + text(kCoreExecutable);
  std::optional<platform::archive::Entry> program;
  for (;;) {
    auto entry = reader->next();
    if (!entry) return fail(entry.error());
    if (!*entry) break;
    // Byte for byte on the stored name: case matters and the separator is a forward slash.
    // Only a file is the program: a link, folder or FIFO of that name would make the program
    // run whatever it points at, or nothing.
    if ((*entry)->kind == platform::archive::EntryKind::file && (*entry)->name.ends_with(suffix)) {
      program = std::move(**entry);
      break;
    }
  }
  if (!program) return fail(text(messages::kArchiveMissingCore));
  if (program->size && *program->size > kCoreSizeLimit) return fail(text(messages::kCoreSize));

  // The entry is unpacked in memory, then written as a new file: a link planted at the
  // temporary name is replaced, never written through. A declared size is only a claim: the
  // unpacking stops as soon as the content runs past it or past the limit, so a few compressed
  // bytes cannot make it inflate gigabytes first.
  const std::uint64_t bound = program->size.value_or(kCoreSizeLimit);
  std::string content;
  if (program->size) content.reserve(static_cast<std::size_t>(*program->size));
  Status unpacked = reader->read_data([&](std::string_view piece) -> Status {
    if (piece.size() > bound - content.size()) return fail(text(messages::kCoreSize));
    content.append(piece);
    return {};
  });
  if (!unpacked) return fail(unpacked.error());
  const fs::path target = dir / kCoreExecutable;
  fs::path temporary = target;
  temporary.replace_extension("download");
  if (Status written = platform::files::write_new_file(temporary, content); !written) return fail(written.error());
  std::error_code ec;
  // Like every file of the data folder, the user's own (0700: it must run).
  fs::permissions(temporary, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(ec.message());
  fs::rename(temporary, target, ec);
  if (ec) return fail(ec.message());
  return target;
}

}  // namespace

std::string core_archive_name() { return "sing-box-" + text(kCoreVersion) + "-linux-amd64.tar.gz"; }

std::string core_archive_url(const Settings& settings) {
  return settings.core_release_base + "/v" + text(kCoreVersion) + "/" + core_archive_name();
}

Result<fs::path> ensure_core_binary(const platform::AppPaths& paths, const Settings& settings) {
  if (const char* value = std::getenv(std::string(kCoreOverrideVariable).c_str())) {
    const std::string_view override_path(value);
    if (!override_path.empty() && platform::utf8::is_valid(override_path) && present(fs::path(override_path))) {
      return fs::path(override_path);
    }
  }

  auto dir = store::app_data_dir(paths);
  if (!dir) return fail(dir.error());

  static std::mutex acquiring;
  std::lock_guard lock(acquiring);
  const fs::path local = *dir / kCoreExecutable;
  if (present(local)) return local;
  if (auto installed = store::resolve_resource(paths, "sing-box/" + text(kCoreExecutable));
      installed && present(*installed)) {
    return *installed;
  }
  return download_core(*dir, settings);
}

}  // namespace pellix::engine::core
