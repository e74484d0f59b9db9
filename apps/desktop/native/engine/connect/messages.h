#pragma once
// Texts of connecting and of the line test, shown to the user as they are.
#include <string_view>

namespace pellix::engine::connect::messages {

// connect
inline constexpr std::string_view kConnected = "VPN 已连接。";
inline constexpr std::string_view kCacheFileFailed =
    "sing-box 无法在应用数据目录创建缓存文件。请关闭应用后重试；如果问题持续，请提供 sing-box.log。";
inline constexpr std::string_view kAccessDenied =
    "Windows 拒绝了 sing-box 访问 VPN 所需资源。请提供 sing-box.log 以便继续排查。";
// kCoreExitPrefix + exit status + kExitSuffix
inline constexpr std::string_view kCoreExitPrefix = "VPN 核心启动失败（退出码 ";
inline constexpr std::string_view kExitSuffix = "）。";
// kTunnelCheckFailed + the public check's text
inline constexpr std::string_view kTunnelCheckFailed = "VPN 隧道已启动，但公网连通性检查失败：";
// A disconnect ran while the new core was starting: the core is stopped again.
inline constexpr std::string_view kConnectCancelled = "VPN 连接已取消。";

// What the core's log says when it failed to start, searched in its last lines.
inline constexpr std::string_view kLogCacheFile = "initialize cache-file";
inline constexpr std::string_view kLogAccessDenied = "Access is denied";
inline constexpr std::string_view kLogAccessDeniedLower = "access is denied";

// resolve_node
inline constexpr std::string_view kSubscriptionLineMissing = "订阅线路不存在，请重新导入订阅链接。";
inline constexpr std::string_view kSessionExpired = "登录状态已失效，请重新登录。";
inline constexpr std::string_view kNoAccountLines = "账户当前没有可用线路，请联系管理员配置服务节点。";

// The line test while a core runs: kTunnelHealthy + latency + kMilliseconds, or
// kRunningTunnelCheckFailed + the public check's text.
inline constexpr std::string_view kTunnelHealthy = "VPN 公网连通正常，延迟 ";
inline constexpr std::string_view kMilliseconds = " ms。";
inline constexpr std::string_view kRunningTunnelCheckFailed = "VPN 已启动，但所有公网探测地址都失败：";

// The line test through a probe core.
inline constexpr std::string_view kProbeStartFailed = "无法启动线路测试核心：";
// kProbeCoreFailed + the log's last lines, or kProbeExitPrefix + exit status + kExitSuffix
inline constexpr std::string_view kProbeCoreFailed = "线路测试核心启动失败：";
inline constexpr std::string_view kProbeExitPrefix = "线路测试核心启动失败（退出码 ";
inline constexpr std::string_view kProbeRequestFailed = "线路公网探测失败：";
// kProbeStatusPrefix + status + " " + reason phrase + kProbeStatusSuffix
inline constexpr std::string_view kProbeStatusPrefix = "线路已响应，但公网探测返回 HTTP ";
inline constexpr std::string_view kProbeStatusSuffix = "。";
// line name + kLineReachable + latency + kMilliseconds; kUnnamedLine when the line has no name
// The program ended during the test (nobody sees this answer).
inline constexpr std::string_view kProbeCancelled = "线路测试已取消。";
inline constexpr std::string_view kLineReachable = " 可访问公网，延迟 ";
inline constexpr std::string_view kUnnamedLine = "所选线路";

}  // namespace pellix::engine::connect::messages
