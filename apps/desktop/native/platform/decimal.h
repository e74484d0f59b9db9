#pragma once
// Unsigned decimal numbers as the program's inputs write them (headers, manifests).
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace pellix::platform {

// An optional "+" and one or more ASCII digits, at most 2^64-1; nullopt for anything else (a
// sign alone, white space, a "-", an overflow).
inline std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace pellix::platform
