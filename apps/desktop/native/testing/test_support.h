#pragma once
// Scaffolding shared by the native test suites: environment variables put back as they were,
// throw-away folders, and whole-file reads and writes. Test-only; never linked into the program.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellix::test_support {

// One environment variable, remembered at construction and put back (or removed, when it was not
// set) at destruction. Not thread-safe: like setenv itself, use it only while no other thread reads
// the environment.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::string name);
  // Remembers the variable, then sets it to `value` (or removes it for std::nullopt).
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  void set(const std::string& value) const;
  void unset() const;
  // The value the variable had before this object touched it.
  const std::optional<std::string>& old() const { return old_; }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh, empty folder under the system's temporary folder, named `<prefix>-XXXXXX`; it is removed
// with everything in it at destruction. path() is canonical, so it compares equal to paths the code
// under test resolves through symbolic links. Throws std::system_error when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "pellix-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A TempDir standing in for the user's folders: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME and APPDATA point at path()/home, /data, /config, /cache and /appdata. None of
// those folders is made: tests check what the code under test creates. The variables are put
// back before the folder is removed.
class PrivateHome {
 public:
  explicit PrivateHome(std::string_view prefix = "pellix-home");

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;  // first: made before, and removed after, the variables that point into it
  ScopedEnv home_;
  ScopedEnv data_;
  ScopedEnv config_;
  ScopedEnv cache_;
  ScopedEnv appdata_;
};

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces the file with `bytes`, making missing parent folders first. Throws
// std::filesystem::filesystem_error when a parent folder cannot be made.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pellix::test_support
