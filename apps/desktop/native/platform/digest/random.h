#pragma once
// Random secrets from the system's generator (OpenSSL's, seeded by the kernel).
#include <cstddef>
#include <string>

#include "platform/result.h"

namespace pellix::platform {

// `bytes` random bytes as 2 * bytes lower-case hexadecimal digits, which any header, URL or
// login carries as they are.
Result<std::string> random_hex(std::size_t bytes);

}  // namespace pellix::platform
