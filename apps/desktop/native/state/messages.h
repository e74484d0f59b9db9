#pragma once
// Texts of the shared state, shown to the user as they are.
namespace pellix::state::messages {

inline constexpr const char* kStateUnavailable = "连接状态不可用。";

}  // namespace pellix::state::messages
