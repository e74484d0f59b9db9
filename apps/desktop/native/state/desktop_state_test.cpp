#include <gtest/gtest.h>

#include "state/desktop_state.h"

namespace pellix::state {
namespace {

TEST(DesktopState, PoisonedLockRefusesEveryLaterOperation) {
  DesktopState state;
  ASSERT_TRUE(state.active_node.with([](auto& v) { v = "direct:abc"; }));
  auto abandoned = state.active_node.with([](auto& v) {
    v = "half-written";
    throw std::runtime_error("abandoned");
  });
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error(), "连接状态不可用。");

  bool ran = false;
  auto later = state.active_node.with([&](auto&) { ran = true; });
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "连接状态不可用。");
  EXPECT_FALSE(ran);
  // The other slot has its own lock and mark.
  EXPECT_TRUE(state.core_process.with([](auto&) {}));
}

}  // namespace
}  // namespace pellix::state
