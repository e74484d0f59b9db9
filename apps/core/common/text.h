#pragma once
// Small text helpers every part of the core shares: ASCII case and blanks as protocols define
// them (never the locale's), Base64, and text from outside made safe for one line of a log.
#include <string>
#include <string_view>

namespace pellix::core {

// Text from outside (peers' names, reasons and headers, configuration keys) made safe for one
// line of a log or of an error: it may hold anything, and a raw ESC or line break there would
// drive the reader's terminal or forge a line of its own. Bytes below 0x20 and DEL as \xNN
// (lower-case hex); every other byte as it is.
std::string escape_controls(std::string_view text);

// A-Z to a-z; every other byte as it is.
std::string ascii_lower(std::string_view text);
// Whether the two are equal but for the case of A-Z.
bool iequals(std::string_view a, std::string_view b);
// Without the spaces and tabs at either end (HTTP's optional white space).
std::string_view trim(std::string_view text);

// Standard padded Base64 (RFC 4648 section 4), and unpadded URL-safe Base64 (section 5).
std::string base64(std::string_view bytes);
std::string base64_url(std::string_view bytes);

}  // namespace pellix::core
