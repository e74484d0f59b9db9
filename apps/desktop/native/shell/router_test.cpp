#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "platform/process/process.h"
#include "shell/router.h"
#include "testing/test_support.h"
#include "testing/webview_fakes.h"

namespace pellix::shell {
namespace {

using pellix::fakes::FakeApp;
using pellix::fakes::FakeWindow;
using pellix::fakes::RecordingReply;
using webview::CommandRow;
using webview::Invoke;
using webview::Runs;

struct Call {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<RecordingReply> reply = std::make_shared<RecordingReply>();

  // Returns whether the router handled the name; the answer is in reply.
  bool route(std::string name, Json args = Json::object()) {
    Invoke invoke(std::move(name), std::move(args), webview::AppHandle(app), webview::Window(window), reply);
    return invoke_router(invoke);
  }
  std::pair<bool, Json> answer() { return reply->done.get_future().get(); }
};

TEST(Router, NamesMatchByteForByte) {
  for (const char* name : {"Close", "close ", " close", "closee", "clos", "CLOSE", "get_vpn_Status", ""}) {
    Call call;
    EXPECT_FALSE(call.route(name)) << "'" << name << "'";
    EXPECT_TRUE(call.window->calls.empty());
  }
}

TEST(Router, EveryRowHasABodyAndAUniqueName) {
  std::set<std::string_view> names;
  for (const CommandRow& row : command_table()) {
    EXPECT_NE(row.body, nullptr) << row.name;
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
  }
}

// Where each of the page's commands must run: the synchronous ones on the main thread (they
// finish inside the request, window calls among them), the ones that wait on the network or on a
// child's start-up in a task.
TEST(Router, EveryCommandRunsOnItsThread) {
  const std::map<std::string_view, Runs> expected = {
      {"close", Runs::MainThread},
      {"minimize", Runs::MainThread},
      {"exit_app", Runs::MainThread},
      {"get_session", Runs::MainThread},
      {"set_session", Runs::MainThread},
      {"clear_session", Runs::MainThread},
      {"get_api_base_url", Runs::MainThread},
      {"open_checkout", Runs::MainThread},
      {"get_startup_enabled", Runs::MainThread},
      {"set_startup_enabled", Runs::MainThread},
      {"get_vpn_status", Runs::MainThread},
      {"disconnect", Runs::MainThread},
      {"save_subscription", Runs::MainThread},
      {"remove_subscription", Runs::MainThread},
      {"get_subscription", Runs::Task},
      {"fetch_subscription", Runs::Task},
      {"get_rule_status", Runs::Task},
      {"update_rules", Runs::Task},
      {"connect", Runs::Task},
      {"test_connection", Runs::Task},
  };
  std::set<std::string_view> routed;
  for (const CommandRow& row : command_table()) {
    auto found = expected.find(row.name);
    ASSERT_NE(found, expected.end()) << "not a page command: " << row.name;
    EXPECT_EQ(row.runs, found->second) << row.name;
    routed.insert(row.name);
  }
  for (const auto& [name, runs] : expected) EXPECT_TRUE(routed.contains(name)) << "not routed: " << name;
}

TEST(Router, CloseAndMinimizeAskTheCallingWindow) {
  Call hide;
  ASSERT_TRUE(hide.route("close"));
  EXPECT_EQ(hide.answer(), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(hide.window->calls, std::vector<std::string>{"hide"});

  Call minimize;
  minimize.window->refuse = true;
  ASSERT_TRUE(minimize.route("minimize"));
  EXPECT_EQ(minimize.answer(), std::make_pair(false, Json("minimize refused")));
}

TEST(Router, ExitAppRequestsCodeZeroAndAnswersNull) {
  Call call;
  ASSERT_TRUE(call.route("exit_app"));
  EXPECT_EQ(call.answer(), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(call.app->exit_code, 0);
}

// The route-rule rows answer from their task; a fresh data folder has neither files nor manifest.
TEST(Router, RuleStatusAnswersFromItsTask) {
  test_support::PrivateHome home("pellix-router");
  Call call;
  call.app->app_paths.identifier = "com.quendor.kelo.ruvuvazuduz";
  ASSERT_TRUE(call.route("get_rule_status"));
  EXPECT_EQ(call.answer(), std::make_pair(true, Json{{"ready", false}, {"updatedAt", nullptr}}));
  EXPECT_NE(call.reply->answered_on, std::this_thread::get_id());
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "data/com.quendor.kelo.ruvuvazuduz/rules"));
}

// The line rows answer from their task; a connect without a session token stops at the line.
TEST(Router, ConnectAnswersFromItsTask) {
  test_support::PrivateHome home("pellix-router");
  Call call;
  call.app->app_paths.identifier = "com.quendor.kelo.ruvuvazuduz";
  const Json args = {{"nodeId", "acct-1"}, {"smartSplit", true}, {"nodes", Json::array({{{"id", "acct-1"}}})}};
  ASSERT_TRUE(call.route("connect", args));
  EXPECT_EQ(call.answer(), std::make_pair(false, Json("登录状态已失效，请重新登录。")));
  EXPECT_NE(call.reply->answered_on, std::this_thread::get_id());
}

TEST(Router, VpnStatusWithNothingRecorded) {
  Call call;
  ASSERT_TRUE(call.route("get_vpn_status", Json{{"connected", true}}));  // page arguments are ignored
  EXPECT_EQ(call.answer(), std::make_pair(true, Json{{"connected", false}}));
}

// The log-on switch through the router, against the stand-in scheduler under a private home.
TEST(Router, StartupSwitchWritesTheAutostartEntryOfThisProgram) {
  test_support::PrivateHome home("pellix-router-logon");
  test_support::ScopedEnv path("PATH", PELLIX_SCHTASKS_DIR);
  const auto entry = home.path() / "config" / "autostart" / "Pellix.desktop";
  const auto route = [](const char* name, Json args = Json::object()) {
    Call call;
    EXPECT_TRUE(call.route(name, std::move(args)));
    return call.answer();
  };

  EXPECT_EQ(route("get_startup_enabled"), std::make_pair(true, Json(false)));
  EXPECT_EQ(route("set_startup_enabled", Json{{"enabled", true}}), std::make_pair(true, Json(nullptr)));
  const auto exe = platform::current_exe();
  ASSERT_TRUE(exe);
  EXPECT_NE(test_support::read_file(entry).find("\nExec=\"" + exe->string() + "\"\n"), std::string::npos);
  EXPECT_EQ(route("get_startup_enabled"), std::make_pair(true, Json(true)));

  for (Json bad : {Json::object(), Json{{"enabled", nullptr}}, Json{{"enabled", "false"}}, Json{{"enabled", 0}}}) {
    const auto [ok, error] = route("set_startup_enabled", bad);
    EXPECT_FALSE(ok) << bad;
    EXPECT_NE(error.get<std::string>().find("enabled"), std::string::npos) << error;
  }
  EXPECT_TRUE(std::filesystem::exists(entry));  // a refused argument runs nothing

  EXPECT_EQ(route("set_startup_enabled", Json{{"enabled", false}}), std::make_pair(true, Json(nullptr)));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(route("get_startup_enabled"), std::make_pair(true, Json(false)));
}

// Argument decoding, one table over every kind.
struct ArgCase {
  const char* json;  // the value of key "k", or "<missing>"
  bool text, boolean, optional_text, array, optional_json, optional_unsigned;
};

TEST(Arguments, EveryKindAgainstEveryShape) {
  const ArgCase cases[] = {
      // json                         text   bool   otext  array  ojson  ou64
      {"<missing>", false, false, true, false, true, true},
      {"null", false, false, true, false, true, true},
      {"\"x\"", true, false, true, false, true, false},
      {"true", false, true, false, false, true, false},
      {"[1,\"a\"]", false, false, false, true, true, false},
      {"{}", false, false, false, false, true, false},
      {"0", false, false, false, false, true, true},
      {"1.5", false, false, false, false, true, false},
      {"1.0", false, false, false, false, true, false},
      {"-1", false, false, false, false, true, false},
      {"18446744073709551615", false, false, false, false, true, true},
      {"18446744073709551616", false, false, false, false, true, false},
  };
  for (const ArgCase& c : cases) {
    Json args = Json::object();
    if (std::string(c.json) != "<missing>") args["k"] = Json::parse(c.json);
    Invoke invoke("save_subscription", args, webview::AppHandle(), webview::Window(),
                  std::make_shared<RecordingReply>());
    SCOPED_TRACE(c.json);
    EXPECT_EQ(invoke.text("k").has_value(), c.text);
    EXPECT_EQ(invoke.boolean("k").has_value(), c.boolean);
    EXPECT_EQ(invoke.optional_text("k").has_value(), c.optional_text);
    EXPECT_EQ(invoke.array("k").has_value(), c.array);
    EXPECT_EQ(invoke.optional_json("k").has_value(), c.optional_json);
    EXPECT_EQ(invoke.optional_unsigned("k").has_value(), c.optional_unsigned);
  }
}

TEST(Arguments, ValuesAndErrors) {
  Json args = Json::parse(R"({"url":"https://a/","expireAt":18446744073709551615,"traffic":{},"token":null})");
  Invoke invoke("save_subscription", args, webview::AppHandle(), webview::Window(), std::make_shared<RecordingReply>());
  EXPECT_EQ(*invoke.text("url"), "https://a/");
  EXPECT_EQ(**invoke.optional_unsigned("expireAt"), 18446744073709551615ull);
  EXPECT_EQ(**invoke.optional_json("traffic"), Json::object());  // an empty object stays an object
  EXPECT_FALSE(invoke.optional_text("token")->has_value());
  EXPECT_FALSE(invoke.optional_json("nope")->has_value());

  // The error names the command and the key.
  auto missing = invoke.array("nodes");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("save_subscription"), std::string::npos);
  EXPECT_NE(missing.error().find("nodes"), std::string::npos);
  auto negative = Invoke("connect", Json{{"expireAt", -1}}, {}, {}, std::make_shared<RecordingReply>())
                      .optional_unsigned("expireAt");
  ASSERT_FALSE(negative);
  EXPECT_NE(negative.error().find("`expireAt`"), std::string::npos);
  EXPECT_NE(negative.error().find("`connect`"), std::string::npos);
}

// A task command is handed to the runtime and answered after the router has returned.
std::promise<void>* g_router_returned = nullptr;
void slow_task(Invoke& invoke) {
  g_router_returned->get_future().wait();
  invoke.resolve(invoke.text("echo").value_or("?"));
}

TEST(Router, TaskCommandAnswersAfterTheRouterReturned) {
  std::promise<void> returned;
  g_router_returned = &returned;
  const CommandRow table[] = {{"slow", Runs::Task, &slow_task}};
  Call call;
  Invoke invoke("slow", Json{{"echo", "hi"}}, webview::AppHandle(call.app), webview::Window(call.window), call.reply);
  ASSERT_TRUE(dispatch(table, invoke));
  auto answer = call.reply->done.get_future();
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  returned.set_value();
  EXPECT_EQ(answer.get(), std::make_pair(true, Json("hi")));
  EXPECT_NE(call.reply->answered_on, std::this_thread::get_id());
}

TEST(Reply, OnlyTheFirstAnswerCounts) {
  auto reply = std::make_shared<RecordingReply>();
  reply->resolve(1);
  reply->reject("late");  // dropped; a second set_value would throw
  EXPECT_EQ(reply->done.get_future().get(), std::make_pair(true, Json(1)));
}

}  // namespace
}  // namespace pellix::shell
