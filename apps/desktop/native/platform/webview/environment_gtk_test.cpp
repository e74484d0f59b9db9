#include "platform/webview/environment_gtk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace pellix::webview::gtk {
namespace {

using Values = std::map<std::string, std::optional<std::string>>;

const char* const kNames[] = {"GDK_GL", "WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER",
                              "WEBKIT_WEB_RENDER_DEVICE_FILE"};

Values read_all() {
  Values values;
  for (const char* name : kNames) {
    const char* v = std::getenv(name);
    values[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  return values;
}

void write_all(const Values& values) {
  for (const char* name : kNames) {
    auto it = values.find(name);
    if (it != values.end() && it->second) setenv(name, it->second->c_str(), 1);
    else unsetenv(name);
  }
}

// The user's environment before start, what the start-up sees, and what is left afterwards.
TEST(WebkitStartEnvironment, SetsWhatTheUserLeftUnsetAndPutsItBack) {
  const Values ours = {{"GDK_GL", "disable"},
                       {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                       {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                       {"WEBKIT_WEB_RENDER_DEVICE_FILE", kNoRenderDevice}};
  struct Case {
    const char* what;
    Values user;
  };
  const Case cases[] = {
      {"nothing set", {}},
      {"the user wants GL", {{"GDK_GL", "gles"}}},
      {"the user keeps the DMA-BUF renderer", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}},
      {"an empty value is the user's too", {{"WEBKIT_DISABLE_COMPOSITING_MODE", ""}}},
      {"the user names a render device",
       {{"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128"}, {"GDK_GL", "disable"}}},
  };
  const Values saved = read_all();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_all(c.user);
    Values expected_during = ours;
    for (const auto& [name, value] : c.user) expected_during[name] = value;
    Values expected_after;
    for (const char* name : kNames) expected_after[name] = c.user.contains(name) ? c.user.at(name) : std::nullopt;
    {
      ScopedEnvironment environment;
      set_webkit_start_environment(environment);
      EXPECT_EQ(read_all(), expected_during);
    }
    EXPECT_EQ(read_all(), expected_after);
  }
  write_all(saved);
}

TEST(WebkitStartEnvironment, TheRenderDeviceCanNeverExist) {
  const std::filesystem::path path(kNoRenderDevice);
  EXPECT_TRUE(std::filesystem::is_character_file(path.parent_path())) << "nothing can be created under it";
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace pellix::webview::gtk
