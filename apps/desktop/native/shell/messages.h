#pragma once
// The shell's own texts, shown to the user as they are.
namespace pellix::shell::messages {

inline constexpr const char* kTrayShow = "打开Pellix";
inline constexpr const char* kTrayQuit = "退出Pellix";
inline constexpr const char* kTrayTooltip = "Pellix";
inline constexpr const char* kNoDefaultIcon = "default window icon is configured";

inline constexpr const char* kCloseRequested = "close-requested";

}  // namespace pellix::shell::messages
