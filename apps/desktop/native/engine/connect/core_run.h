#pragma once
// What connecting and the line test share about running a core on a configuration file of
// their own. Internal to this module.
#include <filesystem>
#include <optional>
#include <utility>

#include "engine/core/process_control.h"
#include "platform/files/files.h"
#include "platform/json.h"
#include "platform/process/process.h"
#include "platform/result.h"

namespace pellix::engine::connect::detail {

// Writes the configuration as the core reads it: two-space indentation, keys in byte order. The
// file is put in place anew, so a link planted at its name is replaced, never written through
// (the core runs with raised rights and reads what is there). The serialiser's or the system's
// own text on failure.
inline Status write_core_config(const std::filesystem::path& path, const Json& config) {
  std::string text;
  try {
    text = config.dump(2);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  return platform::files::write_new_file(path, text);
}

// Deletes a core's configuration file when the flow leaves, whatever the outcome (a failure to
// delete is nothing to report).
class ConfigFileGuard {
 public:
  explicit ConfigFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ConfigFileGuard(const ConfigFileGuard&) = delete;
  ConfigFileGuard& operator=(const ConfigFileGuard&) = delete;
  ~ConfigFileGuard() { (void)platform::files::delete_file(path_); }  // gone or undeletable alike

 private:
  std::filesystem::path path_;
};

// A started core that nothing else owns yet: terminated and waited for when it goes out of
// scope, unless it has been handed on with release().
class StartedCore {
 public:
  explicit StartedCore(platform::Child child) : child_(std::move(child)) {}
  StartedCore(const StartedCore&) = delete;
  StartedCore& operator=(const StartedCore&) = delete;
  ~StartedCore() { stop(); }

  void stop() {
    if (!child_) return;
    core::stop_core(*child_);
    child_.reset();
  }

  platform::Child& child() { return *child_; }
  platform::Child release() {
    platform::Child child = std::move(*child_);
    child_.reset();
    return child;
  }

 private:
  std::optional<platform::Child> child_;
};

}  // namespace pellix::engine::connect::detail
