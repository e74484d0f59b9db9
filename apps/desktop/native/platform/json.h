#pragma once
// Generic JSON values. nlohmann::json keeps objects in a std::map, so every object the back end
// writes lists its keys in ascending byte order, and it keeps a number's written form: digits
// alone up to 2^64-1 are unsigned, with a minus sign signed, anything else floating point.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace pellix {

using Json = nlohmann::json;

// The UTF-8 byte-order mark. The library skips one at the start of its input, but a JSON text
// may only be surrounded by white space, which the mark is not.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Parses text strictly (no comments, no trailing garbage); nullopt on any error. A raw NUL byte
// is never part of a JSON text, but the library reads one as the end of the input and would
// accept whatever follows it, so any NUL refuses the text; so does a leading byte-order mark.
// No file this program writes starts with one.
inline std::optional<Json> parse_json(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || text.starts_with(kByteOrderMark)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace pellix
