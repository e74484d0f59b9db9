#pragma once
// Every user-facing text of the route-rule files, byte for byte. Call sites use these names only.
#include <string_view>

namespace pellix::rules::messages {

// Neither source of a rule file delivered an acceptable copy while the files were not ready.
inline constexpr std::string_view kDownloadFailed = "国内分流规则下载失败，请检查网络后重试。";

}  // namespace pellix::rules::messages
