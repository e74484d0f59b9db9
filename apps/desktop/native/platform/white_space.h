#pragma once
// Trimming in the back end's sense: the characters of the Unicode White_Space property at both
// ends of a UTF-8 text (tab, line feed, vertical tab, form feed, carriage return, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
//
// Works on bytes that need not be well-formed: only complete, well-formed encodings of those
// characters are removed, so the result is what trimming the text decoded with U+FFFD for each
// ill-formed sequence would give (a replacement character is not white space, and no ill-formed
// sequence can swallow the lead byte of one of these encodings).
#include <cstddef>
#include <string_view>

namespace pellix::platform {

namespace white_space_detail {

inline bool ascii_space(unsigned char b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; }

// Whether the 2- or 3-byte sequence at p is a multi-byte White_Space encoding.
inline bool space2(const unsigned char* p) { return p[0] == 0xC2 && (p[1] == 0x85 || p[1] == 0xA0); }
inline bool space3(const unsigned char* p) {
  switch (p[0]) {
    case 0xE1:
      return p[1] == 0x9A && p[2] == 0x80;
    case 0xE2:
      if (p[1] == 0x80) return p[2] <= 0x8A ? p[2] >= 0x80 : (p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF);
      return p[1] == 0x81 && p[2] == 0x9F;
    case 0xE3:
      return p[1] == 0x80 && p[2] == 0x80;
    default:
      return false;
  }
}

}  // namespace white_space_detail

inline std::string_view trim_white_space(std::string_view text) {
  using namespace white_space_detail;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const std::size_t left = end - begin;
    if (ascii_space(bytes[begin])) begin += 1;
    else if (left >= 2 && space2(bytes + begin)) begin += 2;
    else if (left >= 3 && space3(bytes + begin)) begin += 3;
    else break;
  }
  while (end > begin) {
    const std::size_t left = end - begin;
    if (ascii_space(bytes[end - 1])) end -= 1;
    else if (left >= 2 && space2(bytes + end - 2)) end -= 2;
    else if (left >= 3 && space3(bytes + end - 3)) end -= 3;
    else break;
  }
  return text.substr(begin, end - begin);
}

}  // namespace pellix::platform
