#pragma once
// Text from outside (peers' names, reasons and headers, configuration keys) made safe for one
// line of a log or of an error: it may hold anything, and a raw ESC or line break there would
// drive the reader's terminal or forge a line of its own.
#include <string>
#include <string_view>

namespace pellix::core {

// Bytes below 0x20 and DEL as \xNN (lower-case hex); every other byte as it is.
std::string escape_controls(std::string_view text);

}  // namespace pellix::core
