#pragma once
// Every user-facing text of the data store, byte for byte. Call sites use these names only.
#include <string_view>

namespace pellix::store::messages {

inline constexpr std::string_view kProtectFailed = "Windows 安全存储操作失败。";
// Followed by the resource's relative name exactly as the caller gave it.
inline constexpr std::string_view kResourceNotFound = "找不到资源文件：";
// The framework's own wording for folders it cannot determine.
inline constexpr std::string_view kNoDataFolder = "无法确定应用数据文件夹。";
inline constexpr std::string_view kNoResourceFolder = "无法确定安装资源文件夹。";

}  // namespace pellix::store::messages
