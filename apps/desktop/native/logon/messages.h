#pragma once
// Names and texts of launch at log-on, byte for byte.
namespace pellix::logon::messages {

// The task this program creates and deletes.
inline constexpr const char* kProductTask = "Pellix";
// The task of an older build: never created, counts as enabled, removed whenever the setting is
// written.
inline constexpr const char* kLegacyTask = "KeloRuvuvazuduz";
// The tool refused and said nothing.
inline constexpr const char* kStartupFailed = "Windows 开机启动设置失败。";

}  // namespace pellix::logon::messages
