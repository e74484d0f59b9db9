#pragma once
// What the framework reads from, and does to, the process's surroundings at start (internal to
// platform/webview).
#include <filesystem>
#include <string>
#include <vector>

namespace pellix::webview::gtk {

// Environment variables set for a while, where the environment does not hold them yet, and
// removed again when this ends. setenv is not safe beside a getenv on another thread: use it
// only while no thread of ours runs.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment();
  // Sets the variable for as long as this lives; a value already in the environment (the
  // user's, even an empty one) is left as it is and stays after.
  void set_default(const char* name, const char* value);

 private:
  std::vector<std::string> added_;
};

// WebKit's and GTK's start-up switches for views that never composite, where the user has not
// set them. Keep `environment` alive from before GTK opens the display until the first view has
// requested its page (its web process is spawned then, and inherits them), and no longer.
void set_webkit_start_environment(ScopedEnvironment& environment);

// The device file WebKit is pointed at so that it opens no render device: it can never exist.
inline constexpr const char* kNoRenderDevice = "/dev/null/no-render-device";

// Lets the session bus start the accessibility bus now, without waiting for it.
void start_accessibility_bus();

std::filesystem::path user_data_dir();   // $XDG_DATA_HOME, else ~/.local/share
std::filesystem::path user_cache_dir();  // $XDG_CACHE_HOME, else ~/.cache
// This executable's own path; empty when it cannot be read.
std::filesystem::path executable_path();

}  // namespace pellix::webview::gtk
