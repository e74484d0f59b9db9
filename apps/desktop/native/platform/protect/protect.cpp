#include "platform/protect/protect.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace pellix::platform {
namespace {

namespace fs = std::filesystem;

constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;
// EVP takes int lengths; larger payloads go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

std::string system_error(const fs::path& path, int err) { return path.string() + ": " + std::strerror(err); }

std::string openssl_error(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return std::string(what) + ": " + text.data();
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The key never outlives its use in memory.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Result<fs::path> config_home() {
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base directory rules say.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return fs::path(home) / ".config";
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir) / ".config";
  }
  return fail("the home folder of the current user is unknown");
}

Result<fs::path> key_file_path() {
  auto home = config_home();
  if (!home) return fail(home.error());
  return *home / "pellix" / "protect.key";
}

// Creates `dir` and any missing parents with mode 0700. An existing folder is left as it is.
Status make_private_dirs(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(system_error(dir, ENOTDIR));
  }
  if (errno != ENOENT) return fail(system_error(dir, errno));
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = make_private_dirs(dir.parent_path()); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_error(dir, errno));
  return {};
}

enum class ReadOutcome { kRead, kMissing };

// Reads and checks an existing key file. Anything that is not a private 32-byte regular file of
// the current user is an error; the caller must not replace it.
Result<ReadOutcome> read_key_file(const fs::path& path, Key& key) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return ReadOutcome::kMissing;
    return fail(system_error(path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(system_error(path, errno));
  if (!S_ISREG(st.st_mode)) return fail(path.string() + ": the key file is not a regular file");
  if (st.st_uid != ::geteuid()) return fail(path.string() + ": the key file is not owned by the current user");
  if ((st.st_mode & 077) != 0) return fail(path.string() + ": the key file is accessible to other users");
  if (st.st_size != static_cast<off_t>(kKeySize)) return fail(path.string() + ": the key file has the wrong size");
  std::size_t got = 0;
  while (got < kKeySize) {
    const ssize_t n = ::read(fd.get(), key.bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error(path, errno));
    if (n == 0) return fail(path.string() + ": the key file has the wrong size");
    got += static_cast<std::size_t>(n);
  }
  return ReadOutcome::kRead;
}

Status write_all(int fd, const unsigned char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error(path, errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Publishes a new key under `path` unless one is already there. The key is written whole to a
// private temporary file first and then linked into place without replacing anything, so a
// concurrent reader sees either no key file or a complete one, and of two concurrent creators
// exactly one wins; the loser reads the winner's key back.
Status create_key_file(const fs::path& path) {
  if (auto dirs = make_private_dirs(path.parent_path()); !dirs) return dirs;
  std::string temp_name = path.string() + ".XXXXXX";
  Fd fd(::mkostemp(temp_name.data(), O_CLOEXEC));  // O_EXCL, mode 0600
  if (fd.get() < 0) return fail(system_error(path.parent_path(), errno));
  const fs::path temp(temp_name);
  struct Unlink {
    const fs::path& p;
    ~Unlink() { ::unlink(p.c_str()); }
  } remove_temp{temp};

  Key fresh;
  if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) {
    return fail(openssl_error("random key generation failed"));
  }
  if (::fchmod(fd.get(), 0600) != 0) return fail(system_error(temp, errno));
  if (auto w = write_all(fd.get(), fresh.bytes.data(), fresh.bytes.size(), temp); !w) return w;
  // A key lost to a crash would make every blob made with it unreadable.
  if (::fsync(fd.get()) != 0) return fail(system_error(temp, errno));

  if (::link(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST) return {};
    // File systems without hard links: a rename that refuses to replace gives the same guarantee.
    if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) return fail(system_error(path, err));
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return {};
      return fail(system_error(path, errno));
    }
  }
  Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Status load_key(bool create, Key& key) {
  auto path = key_file_path();
  if (!path) return fail(path.error());
  // Bounded: a key file that keeps vanishing between creation and read-back is an error.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto outcome = read_key_file(*path, key);
    if (!outcome) return fail(outcome.error());
    if (*outcome == ReadOutcome::kRead) return {};
    if (!create) return fail(system_error(*path, ENOENT));
    if (auto created = create_key_file(*path); !created) return created;
  }
  return fail(system_error(*path, ENOENT));
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

Result<std::string> protect_data(std::string_view plain) {
  Key key;
  if (auto loaded = load_key(true, key); !loaded) return fail(loaded.error());

  std::string blob(kOverhead + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kVersion;
  unsigned char* nonce = out + 1;
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + plain.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return fail(openssl_error("random nonce failed"));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, out, 1) != 1) {
    return fail(openssl_error("encryption failed"));
  }
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  std::size_t done = 0;
  while (done < plain.size()) {
    const std::size_t piece = std::min(kChunk, plain.size() - done);
    if (EVP_EncryptUpdate(ctx.get(), cipher + done, &len, in + done, static_cast<int>(piece)) != 1) {
      return fail(openssl_error("encryption failed"));
    }
    done += static_cast<std::size_t>(len);
  }
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + done, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return fail(openssl_error("encryption failed"));
  }
  return blob;
}

Result<std::string> unprotect_data(std::string_view blob) {
  if (blob.size() < kOverhead) return fail("the data is not a protected blob (too short)");
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  if (in[0] != kVersion) return fail("the data is not a protected blob (unknown version)");
  const unsigned char* nonce = in + 1;
  const unsigned char* cipher = nonce + kNonceSize;
  const std::size_t size = blob.size() - kOverhead;
  const unsigned char* tag = cipher + size;

  Key key;
  if (auto loaded = load_key(false, key); !loaded) return fail(loaded.error());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, in, 1) != 1) {
    return fail(openssl_error("decryption failed"));
  }
  std::string plain(size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::size_t done = 0;
  while (done < size) {
    const std::size_t piece = std::min(kChunk, size - done);
    if (EVP_DecryptUpdate(ctx.get(), out + done, &len, cipher + done, static_cast<int>(piece)) != 1) {
      return fail(openssl_error("decryption failed"));
    }
    done += static_cast<std::size_t>(len);
  }
  // EVP wants a writable tag buffer.
  std::array<unsigned char, kTagSize> expected{};
  std::copy_n(tag, kTagSize, expected.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), expected.data()) != 1) {
    return fail(openssl_error("decryption failed"));
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out + done, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    return fail("the data cannot be unprotected: it was made under another key or has been changed");
  }
  return plain;
}

}  // namespace pellix::platform
