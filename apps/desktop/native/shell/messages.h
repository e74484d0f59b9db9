#pragma once
// The shell's own texts, shown to the user as they are.
namespace pellix::shell::messages {

inline constexpr const char* kStateUnavailable = "连接状态不可用。";

inline constexpr const char* kTrayShow = "打开Pellix";
inline constexpr const char* kTrayQuit = "退出Pellix";
inline constexpr const char* kTrayTooltip = "Pellix";
inline constexpr const char* kNoDefaultIcon = "default window icon is configured";

inline constexpr const char* kCloseRequested = "close-requested";

inline constexpr const char* kInvalidSession = "登录状态格式无效。";
inline constexpr const char* kInvalidCheckout = "支付地址不是有效的安全收银台地址。";
inline constexpr const char* kCheckoutOpenFailed = "无法打开支付页面。";

}  // namespace pellix::shell::messages
