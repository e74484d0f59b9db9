#include "engine/connect/commands.h"

#include <gtest/gtest.h>

#include "engine/connect/messages.h"
#include "engine/connect/test_fixture.h"
#include "platform/webview/app.h"
#include "testing/webview_fakes.h"

namespace pellix::engine::connect {
namespace {

using namespace testing;

// A row of this module run the way the router's task runs it, against a fake application.
std::pair<bool, Json> run(const Fixture& f, std::string_view name, Json args) {
  auto app = std::make_shared<fakes::FakeApp>();
  app->app_paths = f.paths;
  auto reply = std::make_shared<fakes::RecordingReply>();
  webview::Invoke invoke(std::string(name), std::move(args), webview::AppHandle(app),
                         webview::Window(std::make_shared<fakes::FakeWindow>()), reply);
  for (const webview::CommandRow& row : commands()) {
    if (row.name == name) row.body(invoke);
  }
  return reply->done.get_future().get();
}

// Both rows take the same four arguments; a bad one stops the body before anything runs, and a
// missing or null token is no token at all.
TEST(LineCommands, TakeTheirArgumentsByKeyAndKind) {
  Fixture f;
  const Json line = f.line("a");
  struct Case {
    const char* name;
    Json args;
    bool ok;
    std::string answer_start;
  };
  const std::string expired(messages::kSessionExpired);
  const Case cases[] = {
      {"no token key", {{"nodeId", "a"}, {"smartSplit", false}, {"nodes", Json::array({line})}}, false, expired},
      {"a null token",
       {{"nodeId", "a"}, {"smartSplit", true}, {"token", nullptr}, {"nodes", Json::array({line})}},
       false,
       expired},
      {"an empty token",
       {{"nodeId", "a"}, {"smartSplit", true}, {"token", ""}, {"nodes", Json::array({line})}},
       false,
       expired},
      {"no lines",
       {{"nodeId", "a"}, {"smartSplit", true}, {"token", "t"}, {"nodes", Json::array()}},
       false,
       std::string(messages::kNoAccountLines)},
      {"a number token",
       {{"nodeId", "a"}, {"smartSplit", true}, {"token", 5}, {"nodes", Json::array({line})}},
       false,
       "invalid args `token`"},
      {"no nodeId",
       {{"smartSplit", true}, {"token", "t"}, {"nodes", Json::array({line})}},
       false,
       "invalid args `nodeId`"},
      {"a text smartSplit",
       {{"nodeId", "a"}, {"smartSplit", "yes"}, {"token", "t"}, {"nodes", Json::array({line})}},
       false,
       "invalid args `smartSplit`"},
      {"nodes an object",
       {{"nodeId", "a"}, {"smartSplit", true}, {"token", "t"}, {"nodes", Json::object()}},
       false,
       "invalid args `nodes`"},
  };
  for (const char* command : {"connect", "test_connection"}) {
    for (const Case& c : cases) {
      const auto [ok, answer] = run(f, command, c.args);
      EXPECT_EQ(ok, c.ok) << command << ", " << c.name;
      EXPECT_TRUE(answer.is_string() && answer.get<std::string>().starts_with(c.answer_start))
          << command << ", " << c.name << ": " << answer;
    }
  }
  EXPECT_FALSE(fs::exists(f.data() / "connection.json"));
  EXPECT_FALSE(fs::exists(f.data() / "probe.json"));
}

}  // namespace
}  // namespace pellix::engine::connect
