#pragma once
// SHA-256 of bytes in memory, over OpenSSL.
#include <string>
#include <string_view>

namespace pellix::platform {

// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace pellix::platform
