#pragma once
// Texts of the core's process control, acquisition and connectivity check, shown as they are.
#include <string_view>

namespace pellix::engine::core::messages {

// singbox_check
inline constexpr std::string_view kCheckFailed = "sing-box 配置检查失败。";

// ensure_firewall_block
inline constexpr std::string_view kPathUnresolvable = "无法解析 sing-box 路径：";
inline constexpr std::string_view kProgramNotFound = "找不到 sing-box 程序：";
inline constexpr std::string_view kFirewallToolFailed = "无法启动 Windows 防火墙配置工具：";
// kFirewallRulePrefix + program path + kFirewallRuleMiddle + detail
inline constexpr std::string_view kFirewallRulePrefix = "无法为 sing-box 设置防火墙入站阻止规则（";
inline constexpr std::string_view kFirewallRuleMiddle = "）：";
inline constexpr std::string_view kFirewallRuleFailed = "无法为 sing-box 设置防火墙入站阻止规则。";

// ensure_core_binary
inline constexpr std::string_view kDownloadFailed = "下载 sing-box 核心失败，请检查网络后重试。";
// kDownloadStatusPrefix + status code + kDownloadStatusSuffix
inline constexpr std::string_view kDownloadStatusPrefix = "下载 sing-box 核心失败（HTTP ";
inline constexpr std::string_view kDownloadStatusSuffix = "）。";
inline constexpr std::string_view kReadFailed = "读取 sing-box 核心失败。";
inline constexpr std::string_view kArchiveSize = "sing-box 核心压缩包大小异常。";
inline constexpr std::string_view kArchiveInvalid = "sing-box 核心压缩包无效。";
inline constexpr std::string_view kArchiveMissingCore = "sing-box 核心压缩包缺少 sing-box.exe。";
inline constexpr std::string_view kCoreSize = "sing-box.exe 大小异常。";

// check_public_connectivity: address + kAnsweredHttp + status + " " + reason phrase, or
// address + kRequestFailed + error chain; the failures joined by kFailureJoiner.
inline constexpr std::string_view kAnsweredHttp = " 返回 HTTP ";
inline constexpr std::string_view kRequestFailed = "：";
inline constexpr std::string_view kFailureJoiner = "；";

}  // namespace pellix::engine::core::messages
