#pragma once
// What the framework reads from, and does to, the process's surroundings at start (internal to
// platform/webview).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellix::webview::gtk {

// Environment variables set for a while and put back (or removed again) when this ends. setenv
// is not safe beside a getenv on another thread: use it only while no thread of ours runs.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment();
  void set(const char* name, const char* value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Switches off the GL probes of GTK and WebKit for as long as `environment` lives; keep it alive
// while GTK opens the display and WebKit makes its first settings object, and no longer.
void skip_gl_probes(ScopedEnvironment& environment);

// Lets the session bus start the accessibility bus now, without waiting for it.
void start_accessibility_bus();

std::filesystem::path user_data_dir();   // $XDG_DATA_HOME, else ~/.local/share
std::filesystem::path user_cache_dir();  // $XDG_CACHE_HOME, else ~/.cache
// This executable's own path; empty when it cannot be read.
std::filesystem::path executable_path();

}  // namespace pellix::webview::gtk
