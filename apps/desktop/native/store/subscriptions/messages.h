#pragma once
// Every user-facing text of the subscription store and download, byte for byte. Call sites use
// these names only.
#include <string_view>

namespace pellix::subscriptions::messages {

// Address checks.
inline constexpr std::string_view kInvalidUrl = "请输入有效的订阅链接。";
inline constexpr std::string_view kBadScheme = "订阅链接格式无效，请输入 HTTP 或 HTTPS 地址。";
inline constexpr std::string_view kNotPublic = "订阅链接必须指向公网服务器。";
inline constexpr std::string_view kLookupFailed = "无法解析订阅服务器地址。";

// Download.
inline constexpr std::string_view kNoResponse = "无法连接订阅服务器。";
inline constexpr std::string_view kTooManyRedirects = "订阅链接跳转次数过多或地址无效。";
inline constexpr std::string_view kBadRedirect = "订阅链接跳转地址无效。";
// Followed by the status code in decimal digits and kHttpStatusSuffix.
inline constexpr std::string_view kHttpStatusPrefix = "订阅服务器返回 HTTP ";
inline constexpr std::string_view kHttpStatusSuffix = "。";
inline constexpr std::string_view kReadFailed = "读取订阅内容失败。";
inline constexpr std::string_view kTooLarge = "订阅文件过大。";
inline constexpr std::string_view kNotUtf8 = "订阅内容不是有效的 UTF-8 文本。";

// Store.
inline constexpr std::string_view kBadNodeCount = "订阅线路数量无效。";
inline constexpr std::string_view kIncompleteNode = "订阅线路配置不完整。";
inline constexpr std::string_view kNodeWithoutServer = "订阅中包含缺少服务器信息的线路。";
// The name of a stored line that has none.
inline constexpr std::string_view kDefaultNodeName = "线路";

}  // namespace pellix::subscriptions::messages
