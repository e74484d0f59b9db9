#pragma once
// UTF-8 well-formedness: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace pellix::platform::utf8 {

// What a lead byte allows: how many continuation bytes follow it and the range of the first of
// them (the later ones are always 0x80 to 0xBF). `need` is 0 for ASCII; `valid` is false for a
// byte that cannot start a sequence.
struct Lead {
  bool valid = false;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

inline Lead lead_of(unsigned char b0) {
  Lead lead;
  if (b0 < 0x80) {
    lead.valid = true;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    lead = {true, 1};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    lead = {true, 2};
    if (b0 == 0xE0) lead.lo = 0xA0;
    if (b0 == 0xED) lead.hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    lead = {true, 3};
    if (b0 == 0xF0) lead.lo = 0x90;
    if (b0 == 0xF4) lead.hi = 0x8F;
  }
  return lead;
}

// Length of the well-formed UTF-8 sequence starting at in[i], or 0 when none starts there.
inline std::size_t sequence_length(std::string_view in, std::size_t i) {
  Lead lead = lead_of(static_cast<unsigned char>(in[i]));
  if (!lead.valid) return 0;
  unsigned char lo = lead.lo, hi = lead.hi;
  for (std::size_t k = 1; k <= lead.need; ++k) {
    if (i + k >= in.size()) return 0;
    const auto b = static_cast<unsigned char>(in[i + k]);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
  }
  return lead.need + 1;
}

// Whether the whole text is well-formed UTF-8.
inline bool is_valid(std::string_view in) {
  std::size_t i = 0;
  while (i < in.size()) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= in.size()) {
      std::uint64_t w;
      std::memcpy(&w, in.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= in.size()) break;
    const std::size_t n = sequence_length(in, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The text decoded as UTF-8 with replacement, re-encoded: each maximal ill-formed subsequence
// becomes one U+FFFD, as the Encoding Standard's decoder (and a browser's USVString conversion)
// does. Well-formed input comes back unchanged.
inline std::string to_valid(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 8);
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t n = sequence_length(in, i);
    if (n != 0) {
      out.append(in.data() + i, n);
      i += n;
      continue;
    }
    // Consume the maximal subpart: a valid lead byte followed by as many valid continuation
    // bytes as fit its bounds, then emit a single replacement.
    const Lead lead = lead_of(static_cast<unsigned char>(in[i]));
    const std::size_t need = lead.valid ? lead.need : 0;
    unsigned char lo = lead.lo, hi = lead.hi;
    ++i;
    for (std::size_t k = 0; k < need && i < in.size(); ++k) {
      const auto b = static_cast<unsigned char>(in[i]);
      if (b < lo || b > hi) break;
      ++i;
      lo = 0x80;
      hi = 0xBF;
    }
    out.append("\xEF\xBF\xBD");
  }
  return out;
}

}  // namespace pellix::platform::utf8
