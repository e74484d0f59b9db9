#include "engine/core/commands.h"

#include <gtest/gtest.h>

#include "engine/core/process_control.h"
#include "engine/core/test_helpers.h"
#include "platform/webview/app.h"
#include "state/messages.h"
#include "testing/webview_fakes.h"

namespace pellix::engine::core {
namespace {

using namespace testing;
using fakes::FakeApp;
using fakes::FakeWindow;
using fakes::RecordingReply;
using test_support::write_file;

// A command of this module called the way the router calls it, against a fake application whose
// folders live in a private home.
struct Call {
  Home home;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  state::DesktopState& state = *app->registry.get<state::DesktopState>();

  Call() { app->app_paths = home.paths; }

  std::pair<bool, Json> run(std::string_view name) {
    auto reply = std::make_shared<RecordingReply>();
    webview::Invoke invoke(std::string(name), Json::object(), webview::AppHandle(app),
                           webview::Window(std::make_shared<FakeWindow>()), reply);
    for (const webview::CommandRow& row : commands()) {
      if (row.name == name) row.body(invoke);
    }
    return reply->done.get_future().get();
  }

  // A running child recorded as the core of `line`.
  void connect(const std::string& line) {
    platform::Command command;
    command.program = "/bin/sleep";
    command.args = {"60"};
    auto child = platform::spawn(std::move(command));
    ASSERT_TRUE(child);
    ASSERT_TRUE(state.core_process.with([&](std::optional<platform::Child>& slot) { slot = std::move(*child); }));
    ASSERT_TRUE(state.active_node.with([&](std::optional<std::string>& node) { node = line; }));
  }
  bool core_recorded() {
    return *state.core_process.with([](std::optional<platform::Child>& slot) { return state::reap_core(slot); });
  }
  fs::path current() const { return home.data() / "subscription.bin"; }
  fs::path legacy() const { return home.home.path() / "appdata" / "Electron" / "subscription.bin"; }
};

const Json kOk = {{"ok", true}};

TEST(DisconnectCommand, StopsTheCoreAndAnswersOk) {
  Call call;
  call.connect("acct-1");
  EXPECT_EQ(call.run("disconnect"), std::make_pair(true, kOk));
  EXPECT_FALSE(call.core_recorded());
  EXPECT_EQ(call.run("disconnect"), std::make_pair(true, kOk)) << "nothing recorded is fine";
}

TEST(RemoveSubscription, StopsOnlyACoreThatServesASubscriptionLine) {
  struct Case {
    const char* line;
    bool stopped;
  };
  const Case cases[] = {
      {"direct:abc", true}, {"direct:", true},     {"acct-1", false},
      {"direct", false},    {"Direct:abc", false}, {" direct:abc", false},
  };
  for (const Case& c : cases) {
    Call call;
    write_file(call.current(), "blob");
    write_file(call.legacy(), "legacy blob");
    call.connect(c.line);
    EXPECT_EQ(call.run("remove_subscription"), std::make_pair(true, kOk)) << c.line;
    EXPECT_EQ(call.core_recorded(), !c.stopped) << c.line;
    EXPECT_FALSE(fs::exists(call.current())) << c.line;
    EXPECT_FALSE(fs::exists(call.legacy())) << c.line;
  }
}

TEST(RemoveSubscription, WithNothingStoredAnswersOk) {
  Call call;
  EXPECT_EQ(call.run("remove_subscription"), std::make_pair(true, kOk));
}

TEST(RemoveSubscription, FailuresStopAtTheirStep) {
  {
    Call call;
    write_file(call.current(), "blob");
    (void)call.state.active_node.with([](std::optional<std::string>&) { throw std::runtime_error("abandoned"); });
    EXPECT_EQ(call.run("remove_subscription"), std::make_pair(false, Json(state::messages::kStateUnavailable)));
    EXPECT_TRUE(fs::exists(call.current())) << "nothing deleted";
  }
  {
    Call call;
    write_file(call.current(), "blob");
    ASSERT_TRUE(call.state.active_node.with([](std::optional<std::string>& node) { node = "direct:abc"; }));
    // disconnect_core fails: nothing is deleted.
    (void)call.state.core_process.with([](std::optional<platform::Child>&) { throw std::runtime_error("abandoned"); });
    EXPECT_EQ(call.run("remove_subscription"), std::make_pair(false, Json(state::messages::kStateUnavailable)));
    EXPECT_TRUE(fs::exists(call.current()));
  }
  {
    Call call;
    fs::create_directories(call.legacy());  // a folder is not a file to delete
    auto [ok, answer] = call.run("remove_subscription");
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, "Is a directory");
  }
}

}  // namespace
}  // namespace pellix::engine::core
