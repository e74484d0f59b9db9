#pragma once
// Texts of the session token and checkout commands, shown to the user as they are.
namespace pellix::session::messages {

inline constexpr const char* kInvalidSession = "登录状态格式无效。";
inline constexpr const char* kInvalidCheckout = "支付地址不是有效的安全收银台地址。";
inline constexpr const char* kCheckoutOpenFailed = "无法打开支付页面。";

}  // namespace pellix::session::messages
