#include "store/subscriptions/commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/webview/app.h"
#include "store/subscriptions/messages.h"
#include "store/subscriptions/subscriptions.h"
#include "store/subscriptions/test_nodes.h"
#include "testing/test_support.h"
#include "testing/webview_fakes.h"

namespace pellix::subscriptions {
namespace {

using fakes::FakeApp;
using fakes::RecordingReply;

class SubscriptionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { app_->app_paths.identifier = "com.quendor.kelo.ruvuvazuduz"; }

  // Runs the row's body on this thread (the router would start a task for a task row).
  std::pair<bool, Json> call(std::string_view name, Json args) {
    auto rows = commands();
    auto row = std::ranges::find(rows, name, &webview::CommandRow::name);
    if (row == rows.end()) return {false, "no row " + std::string(name)};
    auto reply = std::make_shared<RecordingReply>();
    webview::Invoke invoke(std::string(name), std::move(args), webview::AppHandle(app_), webview::Window(), reply);
    row->body(invoke);
    return reply->done.get_future().get();
  }

  test_support::PrivateHome home_{"pellix-subscription-rows"};
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
};

TEST_F(SubscriptionCommandsTest, SaveTakesItsArgumentsByKindAndAnswersTheSummary) {
  const Json nodes = testing::realistic_nodes(2);
  auto [ok, summary] =
      call("save_subscription",
           Json{{"url", "https://sub.example/x"}, {"nodes", nodes}, {"traffic", nullptr}, {"expireAt", 1900000000u}});
  ASSERT_TRUE(ok) << summary;
  EXPECT_EQ(summary["host"], "sub.example");
  EXPECT_EQ(summary["expireAt"], 1900000000u);
  EXPECT_EQ(summary["traffic"], nullptr);
  EXPECT_EQ(summary["nodes"][1]["id"], "direct:" + nodes[1]["id"].get<std::string>());

  // A bad argument is the framework's error and nothing is stored.
  ASSERT_TRUE(delete_subscription(app_->paths()));
  for (const char* expire : {"1.5", "-1", "\"5\""}) {
    auto [refused, error] =
        call("save_subscription", Json{{"url", "u"}, {"nodes", nodes}, {"expireAt", Json::parse(expire)}});
    EXPECT_FALSE(refused) << expire;
    EXPECT_NE(error.get<std::string>().find("expireAt"), std::string::npos) << error;
  }
  EXPECT_FALSE(call("save_subscription", Json{{"url", "u"}, {"nodes", Json::object()}}).first);
  EXPECT_EQ(load_subscription(app_->paths()), std::nullopt);

  EXPECT_EQ(call("save_subscription", Json{{"url", "u"}, {"nodes", Json::array()}}),
            std::make_pair(false, Json(messages::kBadNodeCount)));
}

TEST_F(SubscriptionCommandsTest, GetAndFetchAnswerThroughTheirRows) {
  EXPECT_EQ(call("get_subscription", Json::object()).second["configured"], false);
  // The program's own checks: no switch in the rows lets a local address through.
  EXPECT_EQ(call("fetch_subscription", Json{{"url", "http://localhost:4310/"}}),
            std::make_pair(false, Json(messages::kNotPublic)));
  EXPECT_EQ(call("fetch_subscription", Json{{"url", "http://127.0.0.1/"}}),
            std::make_pair(false, Json(messages::kNotPublic)));
  EXPECT_FALSE(call("fetch_subscription", Json::object()).first);
}

}  // namespace
}  // namespace pellix::subscriptions
