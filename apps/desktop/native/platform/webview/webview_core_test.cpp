#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/webview/asset_scheme.h"
#include "platform/webview/channel.h"
#include "platform/webview/framework_commands.h"
#include "platform/webview/permissions.h"
#include "platform/webview/ready.h"
#include "testing/webview_fakes.h"

namespace pellix::webview {
namespace {

using fakes::FakeApp;
using fakes::FakeWindow;
using fakes::RecordingReply;
using ::testing::ExitedWithCode;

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

// ---------------------------------------------------------------------------------------------
// Requests from a page, through the channel's routing.

// A page of one window making requests; the program's handler takes only "echo".
struct Page {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::string label = "main";
  bool window_gone = false;
  static inline int program_calls = 0;

  static bool program(Invoke& invoke) {
    ++program_calls;
    if (invoke.command() != "echo") return false;
    invoke.resolve(invoke.args());
    return true;
  }

  std::pair<bool, Json> request(std::string name, Json args = Json::object()) {
    auto reply = std::make_shared<RecordingReply>();
    Invoke invoke(std::move(name), std::move(args), AppHandle(app), window_gone ? Window() : Window(window), reply);
    handle_request(kMain, &Page::program, label, invoke);
    auto answer = reply->done.get_future();
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered at once";
    return answer.get();
  }
};

TEST(Channel, ParsesOnlyObjectsWithAStringCommand) {
  struct Case {
    const char* text;
    std::optional<Request> expected;
  };
  const Case cases[] = {
      {R"({"cmd":"close","args":{"a":1}})", Request{"close", Json{{"a", 1}}}},
      {R"({"cmd":"close"})", Request{"close", Json::object()}},
      {R"({"cmd":"close","args":null})", Request{"close", nullptr}},
      {R"({"cmd":"a\u0000b"})", Request{std::string("a\0b", 3), Json::object()}},
      {R"({"cmd":5})", std::nullopt},
      {R"({"args":{}})", std::nullopt},
      {R"(["close"])", std::nullopt},
      {R"("close")", std::nullopt},
      {R"({"cmd":"close"} x)", std::nullopt},
      {"\xEF\xBB\xBF"
       R"({"cmd":"close"})",
       std::nullopt},  // a byte-order mark is not white space
      {" \n"
       R"({"cmd":"close"})"
       "\t",
       Request{"close", Json::object()}},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_request(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->command, c.expected->command);
    EXPECT_EQ(parsed->args, c.expected->args);
  }
}

TEST(Channel, RoutesProgramCommandsAndAnswersUnknownNames) {
  Page page;
  EXPECT_EQ(page.request("echo", Json{{"x", 1}}), std::make_pair(true, Json{{"x", 1}}));
  EXPECT_EQ(page.request("Echo"), std::make_pair(false, Json("command Echo not found")));
  // A name is shown whole: a NUL would otherwise cut the text where it becomes a C string.
  EXPECT_EQ(page.request(std::string("get_vpn\0status", 14)),
            std::make_pair(false, Json("command get_vpn\\u0000status not found")));
  EXPECT_EQ(page.request("tab\there\\"), std::make_pair(false, Json("command tab\\u0009here\\\\ not found")));
  // Framework names never reach the program.
  int before = Page::program_calls;
  (void)page.request("plugin:window|set_title", Json{{"value", "x"}});
  (void)page.request("plugin:event|listen", Json{{"event", "e"}});
  EXPECT_EQ(Page::program_calls, before);
}

TEST(Channel, FrameworkCommandsNeedTheWindowsPermission) {
  Page page;
  EXPECT_EQ(page.request("plugin:window|set_title", Json{{"value", "x"}}),
            std::make_pair(false, Json(not_allowed_error("window|set_title"))));
  EXPECT_EQ(page.request(std::string("plugin:window|set_ti\0tle", 24)).second,
            "window.set_ti\\u0000tle not allowed. Permissions associated with this command: "
            "core:window:allow-set-ti\\u0000tle");
  // Granted by the default set, but this platform has no such command.
  EXPECT_EQ(page.request("plugin:menu|new"),
            std::make_pair(false, Json("command menu|new is not available on this platform")));
  Page other;
  other.label = "other";  // no permission set names this window
  EXPECT_FALSE(other.request("plugin:event|listen").first);
  EXPECT_TRUE(other.app->emitted.empty());
}

TEST(FrameworkCommands, EventsAndIdentity) {
  Page page;
  auto first = page.request("plugin:event|listen", Json{{"event", "close-requested"}});
  auto second = page.request("plugin:event|listen", Json{{"event", "close-requested"}});
  ASSERT_TRUE(first.first && first.second.is_number_integer());
  EXPECT_GT(second.second.get<std::int64_t>(), first.second.get<std::int64_t>());
  EXPECT_EQ(page.request("plugin:event|unlisten", Json{{"event", "x"}, {"eventId", 1}}),
            std::make_pair(true, Json(nullptr)));

  EXPECT_EQ(page.request("plugin:event|emit", Json{{"event", "e"}, {"payload", {1, 2}}}),
            std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(page.request("plugin:event|emit_to", Json{{"event", "f"}}), std::make_pair(true, Json(nullptr)));
  ASSERT_EQ(page.app->emitted.size(), 2u);
  EXPECT_EQ(page.app->emitted[0], std::make_pair(std::string("e"), Json{1, 2}));
  EXPECT_EQ(page.app->emitted[1], std::make_pair(std::string("f"), Json(nullptr)));
  auto no_event = page.request("plugin:event|emit", Json::object());
  EXPECT_FALSE(no_event.first);
  EXPECT_NE(no_event.second.get<std::string>().find("`event`"), std::string::npos);
  EXPECT_EQ(page.app->emitted.size(), 2u);

  page.app->app_identity = {"Name", "2.3.4", "desc", "pkg", "org.example.id"};
  EXPECT_EQ(page.request("plugin:app|name").second, "Name");
  EXPECT_EQ(page.request("plugin:app|version").second, "2.3.4");
  EXPECT_EQ(page.request("plugin:app|identifier").second, "org.example.id");
}

TEST(FrameworkCommands, WindowQueriesAnswerTheCallingWindowsState) {
  Page page;
  page.window->window_facts = {.title = "T",
                               .width = 380,
                               .height = 690,
                               .scale_factor = 2,
                               .visible = true,
                               .decorated = false,
                               .resizable = false,
                               .focused = true,
                               .minimized = false,
                               .maximized = true,
                               .skip_taskbar = false};
  const std::map<std::string, Json> expected = {
      {"title", "T"},
      {"inner_size", {{"width", 760}, {"height", 1380}}},
      {"outer_size", {{"width", 760}, {"height", 1380}}},
      {"scale_factor", 2},
      {"is_visible", true},
      {"is_decorated", false},
      {"is_resizable", false},
      {"is_focused", true},
      {"is_minimized", false},
      {"is_maximized", true},
      {"is_skip_taskbar", false},
  };
  for (const auto& [query, value] : expected) {
    EXPECT_EQ(page.request("plugin:window|" + query), std::make_pair(true, value)) << query;
  }
  EXPECT_TRUE(page.window->calls.empty());

  page.window_gone = true;
  EXPECT_EQ(page.request("plugin:window|title"), std::make_pair(false, Json("window not found")));
  // Commands that need no window still work.
  EXPECT_TRUE(page.request("plugin:event|listen", Json{{"event", "e"}}).first);
}

TEST(FrameworkCommands, EveryRowIsGrantedByTheDefaultSetAndRunsOnTheMainThread) {
  std::set<std::string_view> names;
  for (const CommandRow& row : framework_commands()) {
    SCOPED_TRACE(std::string(row.name));
    ASSERT_TRUE(row.name.starts_with(kFrameworkPrefix));
    EXPECT_TRUE(is_granted(kMain, "main", row.name.substr(kFrameworkPrefix.size())));
    EXPECT_EQ(row.runs, Runs::MainThread);
    EXPECT_NE(row.body, nullptr);
    EXPECT_TRUE(names.insert(row.name).second);
  }
  for (const char* needed : {"plugin:event|listen", "plugin:event|unlisten"}) EXPECT_TRUE(names.contains(needed));
}

// ---------------------------------------------------------------------------------------------
// The page scheme.

class TwoFiles final : public AssetTable {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    if (key == "/index.html") return "<!doctype html>";
    if (key == "/assets/app.js") return "export {}";
    return std::nullopt;
  }
  std::vector<std::string_view> keys() const override { return {"/index.html", "/assets/app.js"}; }
};

TEST(PageScheme, ServesOnlyThePagesOwnOrigin) {
  TwoFiles files;
  EmbeddedAssets assets{&files, {}, {}};
  struct Case {
    const char* uri;
    const char* body;  // null: not served
  };
  const Case cases[] = {
      {"app://localhost/index.html", "<!doctype html>"},
      {"app://localhost/index.html?v=2#top", "<!doctype html>"},
      {"app://localhost/assets/app.js", "export {}"},
      {"app://evil/index.html", nullptr},
      {"app://localhost.evil/index.html", nullptr},
      {"app://localhost:8080/index.html", nullptr},
      {"app://user@localhost/index.html", nullptr},
      {"app://LOCALHOST/index.html", nullptr},
      {"app://evil/localhost/index.html", nullptr},
      {"app://localhost", nullptr},
      {"app://localhost/", nullptr},
      {"app://localhost/Index.html", nullptr},
      {"app://localhost//index.html", nullptr},
      {"http://localhost/index.html", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto file = serve_page_file(assets, c.uri);
    ASSERT_EQ(file.has_value(), c.body != nullptr) << (file ? "" : file.error());
    if (file) {
      EXPECT_EQ(file->body, c.body);
    }
  }
  EXPECT_STREQ(serve_page_file(assets, "app://localhost/index.html")->content_type, "text/html");
  EXPECT_STREQ(serve_page_file(assets, "app://localhost/assets/app.js")->content_type, "text/javascript");
  EXPECT_EQ(page_url("index.html"), "app://localhost/index.html");
  EXPECT_TRUE(page_file_key(page_url("index.html")));
}

// ---------------------------------------------------------------------------------------------
// Failures the program cannot start without.

class FatalPaths : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalPaths, ASecondStateOfOneTypeEndsTheProgram) {
  EXPECT_EXIT(
      {
        Builder builder;
        builder.manage<int>(1);
        builder.manage<int>(2);
      },
      ExitedWithCode(101), "^state for type '.+' is already being managed\n$");
}

std::vector<std::string>* g_events = nullptr;

Status setup_fails(AppHandle&) {
  g_events->push_back("setup");
  return fail("cannot create the tray icon folder");
}

Status setup_works(AppHandle&) {
  g_events->push_back("setup");
  return {};
}

TEST_F(FatalPaths, WindowsThenSetupAndEitherFailureEndsTheProgram) {
  std::vector<std::string> events;
  g_events = &events;
  WindowConfig main, later, other;
  later.label = "later";
  later.create = false;
  other.label = "other";
  const std::vector<WindowConfig> windows = {main, later, other};
  auto create = [&](const WindowConfig& config) -> Status {
    events.push_back(config.label);
    return {};
  };
  AppHandle app(std::make_shared<FakeApp>());

  open_windows_then_set_up(windows, create, &setup_works, app);
  EXPECT_EQ(events, (std::vector<std::string>{"main", "other", "setup"}));

  auto refuse_other = [&](const WindowConfig& config) -> Status {
    if (config.label == "other") return fail("no display");
    return {};
  };
  // Nothing runs after the failure: the failing setup hook would add a line of its own.
  EXPECT_EXIT(open_windows_then_set_up(windows, refuse_other, &setup_fails, app), ExitedWithCode(101),
              "^error while running application: failed to create window other: no display\n$");
  EXPECT_EXIT(open_windows_then_set_up(windows, create, &setup_fails, app), ExitedWithCode(101),
              "^error while running application: setup hook failed: cannot create the tray icon folder\n$");
}

}  // namespace
}  // namespace pellix::webview
