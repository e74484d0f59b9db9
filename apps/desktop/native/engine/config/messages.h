#pragma once
// Every user-facing text of the configuration builder, byte for byte. Call sites use these
// names only.
#include <string_view>

namespace pellix::engine::messages {

inline constexpr std::string_view kNoProxyOutbound = "线路配置不完整，缺少代理出站。";
inline constexpr std::string_view kDomainsInvalid = "内置国内域名规则格式无效。";
inline constexpr std::string_view kRouteListInvalid = "内置国内 IP 路由表缺失或格式无效。";
// Our own wording: the configuration is JSON text, and a rules-folder path that is not UTF-8
// cannot be written into it.
inline constexpr std::string_view kRulesPathNotText = "分流规则文件夹的路径不是有效的 UTF-8 文本。";
// Our own wording: the JSON reader would stop at a NUL byte and accept what follows it.
inline constexpr std::string_view kJsonNulByte = "JSON 文本中含有 NUL 字节。";
// Our own wording: a byte-order mark before the JSON value, which the reader would skip.
inline constexpr std::string_view kJsonByteOrderMark = "JSON 文本以字节顺序标记开头。";

}  // namespace pellix::engine::messages
