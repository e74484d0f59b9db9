#pragma once
// Trimming as the back end does it: Unicode White_Space characters at both ends of UTF-8 text.
#include <string_view>

namespace pellix::subscriptions {

// Removes every leading and trailing code point with the Unicode White_Space property. Bytes
// that are not well-formed UTF-8 are never white space and stop the trimming where they stand.
std::string_view trim_white_space(std::string_view text);

}  // namespace pellix::subscriptions
