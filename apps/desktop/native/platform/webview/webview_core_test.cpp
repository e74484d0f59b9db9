#include <gtest/gtest.h>

#include "platform/webview/permissions.h"

namespace pellix::webview {
namespace {

const std::vector<Capability> kMain = {{"default", {"main"}, {"core:default"}}};

TEST(Permissions, DefaultSetGrantsQueriesAndEventsOnly) {
  EXPECT_EQ(core_default_commands().size(), 92u);
  for (const char* granted : {"event|listen", "event|unlisten", "window|inner_size", "window|title",
                              "window|internal_toggle_maximize", "app|version", "tray|set_tooltip"})
    EXPECT_TRUE(is_granted(kMain, "main", granted)) << granted;
  for (const char* refused : {"window|set_title", "window|hide", "window|show", "window|minimize", "window|close",
                              "window|set_focus", "window|start_dragging", "window|set_size", "window|set_position",
                              "webview|create_webview", "window|create", "window|maximize", "event|nope"})
    EXPECT_FALSE(is_granted(kMain, "main", refused)) << refused;
}

TEST(Permissions, OnlyTheNamedWindowsAreGranted) {
  EXPECT_FALSE(is_granted(kMain, "other", "event|listen"));
  EXPECT_TRUE(is_granted({{"x", {"other"}, {"core:window:allow-set-title"}}}, "other", "window|set_title"));
}

TEST(Permissions, RefusalNamesTheCommandAndItsPermission) {
  EXPECT_EQ(not_allowed_error("window|set_title"),
            "window.set_title not allowed. Permissions associated with this command: core:window:allow-set-title");
}

}  // namespace
}  // namespace pellix::webview
