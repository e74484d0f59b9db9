#include <gtest/gtest.h>

#include "shell/commands.h"
#include "state/desktop_state.h"

namespace pellix::shell {
namespace {

using state::DesktopState;

platform::Child spawn(const char* program, std::vector<std::string> args = {}) {
  platform::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  auto child = platform::spawn(std::move(cmd));
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return std::move(*child);
}

TEST(DesktopState, PoisonedCoreSlotFailsVpnStatus) {
  DesktopState state;
  (void)state.core_process.with([](auto&) { throw 1; });
  auto status = vpn_connected(state);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "连接状态不可用。");
}

TEST(DesktopState, VpnStatusReapsAnExitedChild) {
  DesktopState state;
  ASSERT_TRUE(state.core_process.with([](auto& slot) { slot = spawn("sleep", {"30"}); }));
  ASSERT_TRUE(state.active_node.with([](auto& v) { v = "direct:1"; }));
  EXPECT_EQ(vpn_connected(state), true);  // still running: the record stays

  ASSERT_TRUE(state.core_process.with([](auto& slot) { ASSERT_TRUE(slot->terminate_and_wait()); }));
  EXPECT_EQ(vpn_connected(state), false);
  EXPECT_EQ(vpn_connected(state), false);
  EXPECT_EQ(*state.core_process.with([](auto& slot) { return slot.has_value(); }), false);
  // The line id stays until the next disconnect or connect.
  EXPECT_EQ(*state.active_node.with([](auto& v) { return v; }), std::optional<std::string>("direct:1"));
}

}  // namespace
}  // namespace pellix::shell
