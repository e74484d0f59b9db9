#pragma once
// Data protection for the current user: bytes in, opaque blob out; only the same user on the same
// machine can turn the blob back into the bytes. Stands in for CryptProtectData /
// CryptUnprotectData (no description, no extra entropy, no prompt).
//
// Linux form: AES-256-GCM under a per-user 256-bit key kept in a private file (mode 0600, created
// once with O_EXCL) outside the application data folder. Blob = version byte, nonce, ciphertext,
// tag. An empty payload protects to a non-empty blob and reads back empty.
//
// The key file is `$XDG_CONFIG_HOME/pellix/protect.key` (`~/.config/pellix/protect.key` when
// XDG_CONFIG_HOME is unset, empty or not absolute), in a folder created with mode 0700. It is
// read afresh on every call, so the environment at the time of the call decides which key is used.
// protect_data creates it on first use; concurrent first uses (threads or processes) end with one
// key, and no reader ever sees a partly written key file. unprotect_data never creates it.
// A key file of the wrong size, not owned by the user, or readable or writable by group or others
// is an error and is never replaced: replacing it would make every stored blob unreadable.
//
// Blob layout: byte 0 = version (1, also authenticated as additional data), bytes 1..12 = random
// nonce, then the ciphertext (as long as the payload), then the 16-byte GCM tag. A blob made under
// another key, truncated, or with any bit changed fails to unprotect.
#include <string>
#include <string_view>

#include "platform/result.h"

namespace pellix::platform {

// Errors carry the system's or the library's own text.
Result<std::string> protect_data(std::string_view plain);
Result<std::string> unprotect_data(std::string_view blob);

}  // namespace pellix::platform
