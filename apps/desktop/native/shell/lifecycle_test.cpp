#include "shell/lifecycle.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/process/process.h"
#include "platform/webview/ready.h"
#include "state/desktop_state.h"
#include "testing/test_support.h"
#include "testing/webview_fakes.h"

namespace pellix::shell {
namespace {

using fakes::FakeApp;
using fakes::FakeWindow;
using webview::MouseButton;
using webview::MouseButtonState;
using webview::TrayEvent;
using webview::TrayEventKind;

struct Fixture {
  std::shared_ptr<FakeApp> core = std::make_shared<FakeApp>();
  webview::AppHandle app{core};
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  Fixture() {
    window->app_ = app;
    core->main = window;
  }
  // The window and the app point at each other; break the cycle so both are freed.
  ~Fixture() { core->main.reset(); }
};

TEST(Tray, SetupBuildsTheTwoItemMenuFromTheDefaultIcon) {
  Fixture f;
  f.core->icon = webview::Icon{2, 1, std::vector<std::uint8_t>(8, 255)};
  ASSERT_TRUE(tray_setup(f.app));
  ASSERT_TRUE(f.core->tray);
  const auto& tray = *f.core->tray;
  EXPECT_EQ(tray.tooltip, "Pellix");
  EXPECT_FALSE(tray.menu_on_left_click);
  EXPECT_EQ(tray.icon.width, 2);
  ASSERT_TRUE(tray.menu);
  ASSERT_EQ(tray.menu->items.size(), 2u);
  EXPECT_EQ(tray.menu->items[0].id, "show");
  EXPECT_EQ(tray.menu->items[0].text, "打开Pellix");
  EXPECT_EQ(tray.menu->items[1].id, "quit");
  EXPECT_EQ(tray.menu->items[1].text, "退出Pellix");
  EXPECT_TRUE(tray.menu->items[0].enabled && tray.menu->items[1].enabled);
}

// The program cannot start without its tray: the framework ends it when the setup hook fails.
TEST(Tray, ASetupErrorStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f;
  f.core->icon = webview::Icon{1, 1, std::vector<std::uint8_t>(4, 255)};
  f.core->tray_error = "cannot create the tray icon folder";
  Status set_up = tray_setup(f.app);
  ASSERT_FALSE(set_up);
  EXPECT_EQ(set_up.error(), "cannot create the tray icon folder");

  auto no_windows = [](const webview::WindowConfig&) -> Status { return {}; };
  EXPECT_EXIT(webview::open_windows_then_set_up({}, no_windows, &tray_setup, f.app), ::testing::ExitedWithCode(101),
              "^error while running application: setup hook failed: cannot create the tray icon folder\n$");
}

TEST(Tray, NoDefaultWindowIconIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f;  // the application has no default window icon
  EXPECT_EXIT((void)tray_setup(f.app), ::testing::ExitedWithCode(101), "^default window icon is configured\n$");
  EXPECT_FALSE(f.core->tray);
}

TEST(Tray, OnlyALeftButtonReleaseBringsBackTheWindow) {
  struct Case {
    TrayEvent event;
    bool brings_back;
  };
  const Case cases[] = {
      {{TrayEventKind::Click, MouseButton::Left, MouseButtonState::Up}, true},
      {{TrayEventKind::Click, MouseButton::Left, MouseButtonState::Down}, false},
      {{TrayEventKind::Click, MouseButton::Right, MouseButtonState::Up}, false},
      {{TrayEventKind::Click, MouseButton::Middle, MouseButtonState::Up}, false},
      {{TrayEventKind::DoubleClick, MouseButton::Left, MouseButtonState::Up}, false},
      {{TrayEventKind::Enter, MouseButton::Left, MouseButtonState::Up}, false},
      {{TrayEventKind::Move, MouseButton::Left, MouseButtonState::Up}, false},
      {{TrayEventKind::Leave, MouseButton::Left, MouseButtonState::Up}, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    on_tray_icon(f.app, c.event);
    std::vector<std::string> expected;
    if (c.brings_back) expected = {"unminimize", "show", "set_focus"};
    EXPECT_EQ(f.window->calls, expected) << static_cast<int>(c.event.kind);
  }
}

TEST(Tray, MenuItems) {
  Fixture shown;
  shown.window->refuse = true;  // every request fails; each step still runs
  on_tray_menu(shown.app, "show");
  EXPECT_EQ(shown.window->calls, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_EQ(shown.core->exit_code, -1);

  Fixture quit;
  on_tray_menu(quit.app, "quit");
  EXPECT_EQ(quit.core->exit_code, 0);

  Fixture other;
  for (const char* id : {"Show", "quit ", "", "exit"}) on_tray_menu(other.app, id);
  EXPECT_TRUE(other.window->calls.empty());
  EXPECT_EQ(other.core->exit_code, -1);

  Fixture gone;
  gone.core->main.reset();  // no window "main": nothing happens
  on_tray_menu(gone.app, "show");
  EXPECT_TRUE(gone.window->calls.empty());
}

TEST(WindowEvents, CloseRequestIsPreventedAndReachesThePage) {
  Fixture f;
  webview::Window window(f.window);
  for (int i = 0; i < 2; ++i) {
    webview::WindowEvent close(webview::WindowEventKind::CloseRequested);
    on_window_event(window, close);
    EXPECT_TRUE(close.close_prevented());
  }
  ASSERT_EQ(f.core->emitted.size(), 2u);
  EXPECT_EQ(f.core->emitted[0], std::make_pair(std::string("close-requested"), Json(nullptr)));

  webview::WindowEvent focus(webview::WindowEventKind::Focused);
  on_window_event(window, focus);
  EXPECT_EQ(f.core->emitted.size(), 2u);
  EXPECT_TRUE(f.window->calls.empty());  // the window keeps its state
}

TEST(RunEvents, OnlyTheExitEventStopsTheRecordedCore) {
  test_support::PrivateHome home;
  Fixture f;
  f.core->app_paths.identifier = "com.example.pellix-test";
  auto& desktop = *f.core->registry.get<state::DesktopState>();
  platform::Command command;
  command.program = "/bin/sleep";
  command.args = {"60"};
  auto child = platform::spawn(std::move(command));
  ASSERT_TRUE(child);
  const std::string proc = "/proc/" + std::to_string(child->pid());
  ASSERT_TRUE(desktop.core_process.with([&](std::optional<platform::Child>& slot) { slot = std::move(*child); }));
  ASSERT_TRUE(desktop.active_node.with([](std::optional<std::string>& node) { node = "acct-1"; }));

  on_run_event(f.app, webview::RunEvent{.kind = webview::RunEventKind::ExitRequested, .exit_code = 0});
  EXPECT_TRUE(std::filesystem::exists(proc));
  on_run_event(f.app, webview::RunEvent{.kind = webview::RunEventKind::Exit});
  EXPECT_FALSE(std::filesystem::exists(proc)) << "terminated and waited for";
  EXPECT_TRUE(*desktop.active_node.with([](std::optional<std::string>& node) { return !node; }));
}

// The Exit event also ends the flows still under way: a connect starting its core and a line
// test, with the children they wait on and the files they wrote.
TEST(RunEvents, TheExitEventEndsFlowsUnderWayAndRemovesTheirFiles) {
  test_support::PrivateHome home;
  Fixture f;
  f.core->app_paths.identifier = "com.example.pellix-test";
  auto& desktop = *f.core->registry.get<state::DesktopState>();
  std::vector<platform::Child> children;
  std::vector<std::unique_ptr<state::Flights::Flight>> flights;
  std::vector<std::filesystem::path> files;
  flights.push_back(desktop.flights.begin_connect(desktop.flights.disconnect_generation()));
  flights.push_back(desktop.flights.begin_probe());
  std::vector<platform::CancelSignal::Attachment> attached;
  for (std::size_t i = 0; i < flights.size(); ++i) {
    const std::filesystem::path file = home.path() / ("flight-" + std::to_string(i) + ".json");
    ASSERT_TRUE(flights[i]->write_file(file, "{\"password\": \"secret\"}"));
    files.push_back(file);
    auto child = platform::spawn(platform::Command{.program = "/bin/sleep", .args = {"60"}});
    ASSERT_TRUE(child);
    attached.push_back(flights[i]->signal().attach(*child));
    children.push_back(std::move(*child));
  }

  on_run_event(f.app, webview::RunEvent{.kind = webview::RunEventKind::Exit});
  for (std::size_t i = 0; i < flights.size(); ++i) {
    EXPECT_TRUE(flights[i]->cancelled()) << i;
    EXPECT_FALSE(std::filesystem::exists(files[i])) << i;
    auto ended = children[i].try_wait();
    ASSERT_TRUE(ended && ended->has_value()) << i << ": ended before the hook returned";
    EXPECT_EQ((*ended)->signal, SIGKILL) << i;
  }
  // A flow that gets to write after the end writes nothing.
  EXPECT_FALSE(flights[1]->write_file(home.path() / "late.json", "{}"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "late.json"));
  EXPECT_TRUE(desktop.flights.begin_probe()->cancelled()) << "a flow begun after the end starts cancelled";
}

}  // namespace
}  // namespace pellix::shell
