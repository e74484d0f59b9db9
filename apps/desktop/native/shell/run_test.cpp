// The start-up steps of the real program that end it when they fail.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "shell/run.h"
#include "testing/test_support.h"

namespace pellix::shell {
namespace {

using ::testing::ExitedWithCode;

webview::Context throws(webview::EmbeddedAssets) { throw std::runtime_error("broken"); }

class Startup : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Startup, TheContextIsBuiltOnItsOwnThread) {
  webview::Context context = context_on_thread(config::embedded_asset_value());
  EXPECT_EQ(context.identity.identifier, config::kIdentifier);
  EXPECT_EQ(context.assets.table, config::embedded_asset_value().table);
}

TEST_F(Startup, AContextThreadThatCannotStartIsFatal) {
  // No address space holds a stack this large.
  EXPECT_EXIT(context_on_thread(config::embedded_asset_value(), std::numeric_limits<std::size_t>::max() / 2),
              ExitedWithCode(101), "^unable to create thread with 8MiB stack: .+\n$");
}

TEST_F(Startup, AContextThatFailsDuringCreationIsFatal) {
  EXPECT_EXIT(context_on_thread(config::embedded_asset_value(), kContextStack, &throws), ExitedWithCode(101),
              "^the generated application context failed during creation\n$");
}

TEST_F(Startup, AnApplicationThatCannotBeBuiltIsFatal) {
  EXPECT_EXIT(
      {
        // Without a display the framework cannot build the application.
        test_support::ScopedEnv display("DISPLAY", std::nullopt);
        test_support::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
        webview::Builder builder;
        (void)build_application(builder, config::build_generated_context(config::embedded_asset_value()));
      },
      ExitedWithCode(101), "^error while building the application: failed to initialise GTK: cannot open display\n$");
}

}  // namespace
}  // namespace pellix::shell
