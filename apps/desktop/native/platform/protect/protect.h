#pragma once
// Data protection for the current user: bytes in, opaque blob out; only the same user on the same
// machine can turn the blob back into the bytes. Stands in for CryptProtectData /
// CryptUnprotectData (no description, no extra entropy, no prompt).
//
// Linux form: AES-256-GCM under a per-user 256-bit key kept in a private file (mode 0600, created
// once with O_EXCL) outside the application data folder. Blob = version byte, nonce, ciphertext,
// tag. An empty payload protects to a non-empty blob and reads back empty.
#include <string>
#include <string_view>

#include "platform/result.h"

namespace pellix::platform {

// Errors carry the system's or the library's own text.
Result<std::string> protect_data(std::string_view plain);
Result<std::string> unprotect_data(std::string_view blob);

}  // namespace pellix::platform
