// The WHATWG basic URL parser, written as a left-to-right pass that serializes while it parses.
//
// The standard's state machine builds a URL record and serializes it afterwards; every
// component it produces lands in the serialization in the order the input presents it (scheme,
// credentials, host, port, path, query, fragment), so this parser appends straight into the
// href and keeps offsets. The only edits behind the write position are popping a path segment
// ("..") and the "/." that keeps a host-less path starting with "//" from reading as a host.
//
// Input bytes are scanned, not decoded: every delimiter the grammar knows is ASCII, and every
// percent-encode set holds all code points above U+007E, so percent-encoding a well-formed UTF-8
// string byte by byte is exactly "UTF-8 percent-encode" of its code points.
#include "platform/url/url.h"
#include "platform/utf8.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>

namespace pellix::platform::url {
namespace {

// ---------------------------------------------------------------------------------------------
// Character classes and percent-encode sets.

constexpr bool is_ascii_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(unsigned char c) { return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
constexpr unsigned char to_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}
constexpr int hex_value(unsigned char c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

using ByteSet = std::array<bool, 256>;

constexpr ByteSet make_set(std::string_view extra, bool c0_and_above) {
  ByteSet s{};
  for (int c = 0; c < 256; ++c) s[static_cast<std::size_t>(c)] = c0_and_above && (c < 0x20 || c > 0x7E);
  for (char c : extra) s[static_cast<unsigned char>(c)] = true;
  return s;
}

constexpr ByteSet kC0ControlSet = make_set("", true);
constexpr ByteSet kFragmentSet = make_set(" \"<>`", true);
constexpr ByteSet kQuerySet = make_set(" \"#<>", true);
constexpr ByteSet kSpecialQuerySet = make_set(" \"#<>'", true);
constexpr ByteSet kPathSet = make_set(" \"#<>?^`{}", true);
constexpr ByteSet kUserinfoSet = make_set(" \"#<>?^`{}/:;=@[\\]|", true);
// Forbidden host code points; the domain set adds the C0 controls, "%" and DEL.
constexpr ByteSet kForbiddenHost = make_set(std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18), false);
constexpr ByteSet kForbiddenDomain = [] {
  ByteSet s = make_set(std::string_view("\0\t\n\r #/:<>?@[\\]^|%\x7f", 20), false);
  for (int c = 0; c < 0x20; ++c) s[static_cast<std::size_t>(c)] = true;
  return s;
}();

constexpr char kHexUpper[] = "0123456789ABCDEF";

constexpr std::size_t kMaxInputBytes = std::size_t{256} << 20;

void append_encoded(std::string& out, std::string_view in, const ByteSet& set) {
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (!set[c]) continue;
    out.append(in.data() + run, i - run);
    const char esc[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 0xF]};
    out.append(esc, 3);
    run = i + 1;
  }
  out.append(in.data() + run, in.size() - run);
}

// Percent-decodes bytes: "%" and two hex digits become that byte; any other "%" stays.
void append_percent_decoded(std::string& out, std::string_view in) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == '%' && i + 2 < in.size() && is_ascii_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// UTF-8 well-formedness, with the Encoding Standard's decoder for the ill-formed case.

using utf8::to_valid_utf8;

// ---------------------------------------------------------------------------------------------
// Schemes.

struct SchemeInfo {
  bool special;
  int default_port;  // -1 = none
};

SchemeInfo scheme_info(std::string_view s) {
  switch (s.size()) {
    case 2:
      if (s == "ws") return {true, 80};
      break;
    case 3:
      if (s == "wss") return {true, 443};
      if (s == "ftp") return {true, 21};
      break;
    case 4:
      if (s == "http") return {true, 80};
      if (s == "file") return {true, -1};
      break;
    case 5:
      if (s == "https") return {true, 443};
      break;
    default:
      break;
  }
  return {false, -1};
}

// ---------------------------------------------------------------------------------------------
// Hosts.

// The IPv4 number parser. nullopt = failure; values saturate (anything above 2^32 fails later).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_ascii_digit(c) || c - '0' >= radix) return std::nullopt;
      d = c - '0';
    }
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // keep headroom; stays "too big"
  }
  return v;
}

// "ends in a number": the last label (ignoring one trailing empty label) is all digits or
// parses as an IPv4 number (so "0x" and "0x1f" count, "09" counts as digits).
bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;  // the only label was empty
  }
  const std::size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);  // one trailing dot is allowed
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4) return std::nullopt;
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = 1ull << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::nullopt;
  std::uint64_t v = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

void append_ipv4(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((v >> (8 * i)) & 0xFF);
    if (i != 0) out.push_back('.');
  }
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void append_ipv6(std::string& out, const std::array<std::uint16_t, 8>& a) {
  // Compress the first longest run of two or more zero pieces.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  out.push_back('[');
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[4];
    int len = 0;
    unsigned v = a[static_cast<std::size_t>(i)];
    do {
      buf[len++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (len > 0) out.push_back(buf[--len]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

// ICU's UTS #46 processors, opened once and shared: a UIDNA is immutable after creation.
struct IdnaCloser {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

const UIDNA* uts46(bool strict) {
  static const std::unique_ptr<UIDNA, IdnaCloser> lenient = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UIDNA, IdnaCloser>(
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &err));
  }();
  static const std::unique_ptr<UIDNA, IdnaCloser> strict_one = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UIDNA, IdnaCloser>(uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_USE_STD3_RULES, &err));
  }();
  return strict ? strict_one.get() : lenient.get();
}

// Code points whose mapping in Unicode 16's IDNA table differs from the one in the system's ICU
// (see idna/generate_idna_update.cpp), sorted; an empty replacement means "ignored".
struct IdnaUpdate {
  char32_t cp;
  const char* to;
};
constexpr IdnaUpdate kIdnaUpdates[] = {
#include "platform/url/idna/idna_update.inc"
};

const IdnaUpdate* find_idna_update(char32_t cp) {
  const auto* it = std::lower_bound(std::begin(kIdnaUpdates), std::end(kIdnaUpdates), cp,
                                    [](const IdnaUpdate& u, char32_t c) { return u.cp < c; });
  return it != std::end(kIdnaUpdates) && it->cp == cp ? it : nullptr;
}

// Decodes the code point of the well-formed sequence at in[i] (length n).
char32_t decode_utf8(std::string_view in, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(in[i + k])); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Applies kIdnaUpdates to well-formed UTF-8. false = nothing to change (`out` untouched).
bool apply_idna_updates(std::string_view in, std::string& out) {
  bool changed = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t n = utf8::sequence_length(in, i);
    if (n >= 2) {
      if (const IdnaUpdate* u = find_idna_update(decode_utf8(in, i, n))) {
        if (!changed) out.reserve(in.size());
        changed = true;
        out.append(in.data() + copied, i - copied);
        out.append(u->to);
        copied = i + n;
      }
    }
    i += n == 0 ? 1 : n;
  }
  if (changed) out.append(in.data() + copied, in.size() - copied);
  return changed;
}

// Whether a label of the domain starts with "xn--", in any letter case.
bool has_ace_label(std::string_view domain) {
  for (std::size_t start = 0; start <= domain.size();) {
    const std::size_t dot = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, dot - start);
    if (label.size() >= 4 && to_lower(static_cast<unsigned char>(label[0])) == 'x' &&
        to_lower(static_cast<unsigned char>(label[1])) == 'n' && label[2] == '-' && label[3] == '-') {
      return true;
    }
    start = dot + 1;
  }
  return false;
}

// UTS #46's validity criterion that a label must not begin with "xn--" once decoded
// ("xn--xn--a--gua" is Punycode for "xn--a-" and a-umlaut): Unicode 15.1 added it, and the system's ICU may
// predate it. `ascii` is a result of ToASCII, so its Punycode labels are known to decode.
bool decodes_to_ace_prefix(std::string_view ascii, bool strict) {
  const UIDNA* idna = uts46(strict);
  for (std::size_t start = 0; start <= ascii.size();) {
    const std::size_t dot = std::min(ascii.find('.', start), ascii.size());
    const std::string_view label = ascii.substr(start, dot - start);
    start = dot + 1;
    if (!has_ace_label(label)) continue;
    // At most one code point, of at most four bytes, per byte of Punycode.
    std::string decoded(label.size() * 4, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode err = U_ZERO_ERROR;
    const std::int32_t len =
        uidna_labelToUnicodeUTF8(idna, label.data(), static_cast<std::int32_t>(label.size()), decoded.data(),
                                 static_cast<std::int32_t>(decoded.size()), &info, &err);
    if (U_SUCCESS(err) && len >= 4 && has_ace_label(std::string_view(decoded.data(), 4))) return true;
  }
  return false;
}

// Appends the ASCII form of `domain` (well-formed UTF-8) to `out`. false = failure, with `out`
// left as it was.
bool append_domain_to_ascii(std::string& out, std::string_view domain, bool strict) {
  const std::size_t mark = out.size();
  const bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && !strict && !has_ace_label(domain)) {
    // An all-ASCII domain without a Punycode label is only lower-cased: UTS #46 would map it the
    // same way. A label starting "xn--" must go through UTS #46: it has to decode to a label
    // that is valid and in NFC, which "xn--", "xn--a" or a non-NFC encoding are not.
    for (char c : domain) out.push_back(static_cast<char>(to_lower(static_cast<unsigned char>(c))));
  } else {
    std::string updated;
    if (apply_idna_updates(domain, updated)) domain = updated;
    const UIDNA* idna = uts46(strict);
    if (idna == nullptr || domain.size() > 0x1FFFFFFF) return false;
    // ICU reports the length it needs when the first guess is short; the second call fits.
    std::int32_t capacity = static_cast<std::int32_t>(domain.size() * 2 + 64);
    bool done = false;
    for (int attempt = 0; attempt < 2 && !done; ++attempt) {
      out.resize(mark + static_cast<std::size_t>(capacity));
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      UErrorCode err = U_ZERO_ERROR;
      const std::int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                                      out.data() + mark, capacity, &info, &err);
      if (err == U_BUFFER_OVERFLOW_ERROR) {
        capacity = len;
        continue;
      }
      std::uint32_t errors = info.errors;
      if (!strict) {
        // CheckHyphens and VerifyDnsLength are off.
        errors &= ~static_cast<std::uint32_t>(UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                              UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                              UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG);
      }
      if (U_FAILURE(err) || errors != 0) break;
      out.resize(mark + static_cast<std::size_t>(len));
      done = true;
    }
    if (!done) {
      out.resize(mark);
      return false;
    }
  }
  // The result must be ASCII (ICU leaves a label it could not process in Unicode; the error
  // bits say so, but the check keeps the "href is ASCII" promise on its own).
  const std::string_view result(out.data() + mark, out.size() - mark);
  if (result.empty() ||
      std::any_of(result.begin(), result.end(),
                  [](char c) {
                    const auto b = static_cast<unsigned char>(c);
                    return b >= 0x80 || kForbiddenDomain[b];
                  }) ||
      decodes_to_ace_prefix(result, strict)) {
    out.resize(mark);
    return false;
  }
  return true;
}

// The host parser, appending the serialized host. false = failure.
bool append_host(std::string& out, std::string_view in, bool special, HostKind& kind) {
  const std::size_t mark = out.size();
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return false;
    const auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return false;
    append_ipv6(out, *address);
    kind = HostKind::ipv6;
    return true;
  }
  if (!special) {
    // Opaque host.
    for (char c : in)
      if (kForbiddenHost[static_cast<unsigned char>(c)]) return false;
    append_encoded(out, in, kC0ControlSet);
    kind = in.empty() ? HostKind::empty : HostKind::opaque;
    return true;
  }
  // Domain: percent-decode, read the bytes as UTF-8 (ill-formed ones become U+FFFD, which
  // UTS #46 then refuses), then domain to ASCII.
  std::string decoded_storage;
  std::string_view domain = in;
  if (in.find('%') != std::string_view::npos) {
    decoded_storage.reserve(in.size());
    append_percent_decoded(decoded_storage, in);
    if (!utf8::is_valid(decoded_storage)) decoded_storage = to_valid_utf8(decoded_storage);
    domain = decoded_storage;
  }
  if (!append_domain_to_ascii(out, domain, false)) return false;
  const std::string_view ascii(out.data() + mark, out.size() - mark);
  if (ends_in_a_number(ascii)) {
    const auto v = parse_ipv4(ascii);
    out.resize(mark);
    if (!v) return false;
    append_ipv4(out, *v);
    kind = HostKind::ipv4;
    return true;
  }
  kind = HostKind::domain;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Path helpers.

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return ieq(s, ".%2e") || ieq(s, "%2e.");
    case 6:
      return ieq(s, "%2e%2e");
    default:
      return false;
  }
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// "starts with a Windows drive letter": a drive letter, then the end or one of / \ ? #.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The parser proper.

class Parser {
 public:
  Parser(std::string_view in, const Url* base) : in_(in), base_(base) {}

  std::optional<Url> run() {
    // One allocation in the common case: the input, what a relative input takes from its
    // base, and room for a few escapes.
    out().reserve(in_.size() + (base_ != nullptr ? base_->buffer_.size() : 0) + 16);
    if (!parse_all()) return std::nullopt;
    finish();
    if (out().size() >= Url::kNone) return std::nullopt;  // offsets are 32-bit
    return std::move(url_);
  }

 private:
  std::string& out() { return url_.buffer_; }
  std::uint32_t pos() const { return static_cast<std::uint32_t>(url_.buffer_.size()); }
  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : -1; }
  bool is_slash(int c) const { return c == '/' || (url_.special_ && c == '\\'); }

  bool parse_all() {
    // Scheme start and scheme states.
    if (!in_.empty() && is_ascii_alpha(static_cast<unsigned char>(in_[0]))) {
      std::size_t i = 1;
      while (i < in_.size()) {
        const auto c = static_cast<unsigned char>(in_[i]);
        if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) break;
        ++i;
      }
      if (i < in_.size() && in_[i] == ':') return after_scheme(i);
    }
    return no_scheme();
  }

  void write_scheme(std::string_view scheme, bool lower) {
    for (char c : scheme) out().push_back(lower ? static_cast<char>(to_lower(static_cast<unsigned char>(c))) : c);
    out().push_back(':');
    url_.protocol_end_ = pos();
    const SchemeInfo info = scheme_info(std::string_view(out()).substr(0, url_.protocol_end_ - 1));
    url_.special_ = info.special;
    default_port_ = info.default_port;
  }

  std::string_view base_scheme() const { return std::string_view(base_->buffer_).substr(0, base_->protocol_end_ - 1); }

  bool after_scheme(std::size_t colon) {
    write_scheme(in_.substr(0, colon), true);
    const std::string_view scheme = std::string_view(out()).substr(0, colon);
    std::size_t p = colon + 1;
    if (scheme == "file") return file_state(p);
    if (url_.special_) {
      if (base_ != nullptr && base_scheme() == scheme) {
        // Special relative or authority state.
        if (at(p) == '/' && at(p + 1) == '/') return authority_ignoring_slashes(p + 2);
        return relative_state(p);
      }
      return authority_ignoring_slashes(p);  // special authority slashes
    }
    if (at(p) == '/') {
      if (at(p + 1) == '/') return authority_state(p + 2);
      url_.path_start_ = pos();
      return path_state(p + 1);
    }
    return opaque_path_state(p);
  }

  bool no_scheme() {
    if (base_ == nullptr) return false;
    if (base_->opaque_path_) {
      if (at(0) != '#') return false;
      // Same scheme, path and query as the base; only the fragment is new.
      const std::string_view b = base_->buffer_;
      out().assign(b.substr(0, base_->hash_start_ == Url::kNone ? b.size() : base_->hash_start_));
      copy_record_fields();
      url_.hash_start_ = Url::kNone;
      return fragment_state(1);
    }
    write_scheme(base_scheme(), false);
    if (base_scheme() == "file") return file_state(0);
    return relative_state(0);
  }

  void copy_record_fields() {
    url_.protocol_end_ = base_->protocol_end_;
    url_.username_end_ = base_->username_end_;
    url_.host_start_ = base_->host_start_;
    url_.host_end_ = base_->host_end_;
    url_.path_start_ = base_->path_start_;
    url_.search_start_ = base_->search_start_;
    url_.hash_start_ = base_->hash_start_;
    url_.port_ = base_->port_;
    url_.has_port_ = base_->has_port_;
    url_.host_kind_ = base_->host_kind_;
    url_.special_ = base_->special_;
    url_.opaque_path_ = base_->opaque_path_;
  }

  // Copies the base's credentials, host and port (the URL is at protocol_end_ so far).
  void copy_base_authority() {
    const std::string_view b = base_->buffer_;
    if (base_->host_kind_ == HostKind::none) {
      url_.host_kind_ = HostKind::none;
      url_.username_end_ = url_.host_start_ = url_.host_end_ = pos();
      return;
    }
    // Same scheme, so the base's offsets hold in the new URL as they are.
    out().append(b.substr(base_->protocol_end_, base_->path_start_ - base_->protocol_end_));
    url_.username_end_ = base_->username_end_;
    url_.host_start_ = base_->host_start_;
    url_.host_end_ = base_->host_end_;
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
    url_.has_port_ = base_->has_port_;
  }

  // Copies the base's host only (file URLs carry no credentials or port).
  void copy_base_host_into_file() {
    const std::string_view b = base_->buffer_;
    out().resize(url_.host_start_);
    out().append(b.substr(base_->host_start_, base_->host_end_ - base_->host_start_));
    url_.host_end_ = pos();
    url_.host_kind_ = base_->host_kind_;
  }

  std::string_view base_path() const {
    const std::string_view b = base_->buffer_;
    const std::uint32_t end = base_->search_start_ != Url::kNone ? base_->search_start_
                              : base_->hash_start_ != Url::kNone ? base_->hash_start_
                                                                 : static_cast<std::uint32_t>(b.size());
    return b.substr(base_->path_start_, end - base_->path_start_);
  }

  std::string_view base_query() const {
    if (base_->search_start_ == Url::kNone) return {};
    const std::string_view b = base_->buffer_;
    const std::uint32_t end =
        base_->hash_start_ != Url::kNone ? base_->hash_start_ : static_cast<std::uint32_t>(b.size());
    return b.substr(base_->search_start_, end - base_->search_start_);
  }

  void copy_base_path() {
    url_.path_start_ = pos();
    const std::string_view path = base_path();
    out().append(path);
    segments_ = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
  }

  void copy_base_query() {
    const std::string_view q = base_query();
    if (q.empty()) return;
    url_.search_start_ = pos();
    out().append(q);
  }

  bool relative_state(std::size_t p) {
    const int c = at(p);
    if (is_slash(c)) {
      // Relative slash state.
      const int d = at(p + 1);
      if (url_.special_ && (d == '/' || d == '\\')) return authority_ignoring_slashes(p + 2);
      if (d == '/') return authority_state(p + 2);
      copy_base_authority();
      url_.path_start_ = pos();
      return path_state(p + 1);
    }
    copy_base_authority();
    copy_base_path();
    if (c == '?') return query_state(p + 1);
    if (c == '#') {
      copy_base_query();
      return fragment_state(p + 1);
    }
    if (c == -1) {
      copy_base_query();
      return true;
    }
    shorten_path();
    return path_state(p);
  }

  // Special authority (ignore) slashes: any run of "/" and "\" before the authority.
  bool authority_ignoring_slashes(std::size_t p) {
    while (at(p) == '/' || at(p) == '\\') ++p;
    return authority_state(p);
  }

  bool authority_state(std::size_t p) {
    out() += "//";
    // The authority runs to the first "/", "?", "#" (or "\" when special); the last "@" in it
    // ends the credentials, and every earlier "@" is part of them.
    std::size_t end = p;
    while (end < in_.size()) {
      const char c = in_[end];
      if (c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) break;
      ++end;
    }
    const std::string_view auth = in_.substr(p, end - p);
    const std::size_t at_sign = auth.rfind('@');
    std::size_t host_begin = p;
    if (at_sign != std::string_view::npos) {
      const std::string_view userinfo = auth.substr(0, at_sign);
      const std::size_t colon = userinfo.find(':');
      append_encoded(out(), userinfo.substr(0, colon), kUserinfoSet);
      url_.username_end_ = pos();
      if (colon != std::string_view::npos) {
        out().push_back(':');
        append_encoded(out(), userinfo.substr(colon + 1), kUserinfoSet);
        if (pos() == url_.username_end_ + 1) out().pop_back();  // empty password is not written
      }
      if (pos() > url_.protocol_end_ + 2) out().push_back('@');
      else url_.username_end_ = pos();
      host_begin = p + at_sign + 1;
      if (host_begin == end) return false;  // credentials but no host
    } else {
      url_.username_end_ = pos();
    }
    url_.host_start_ = pos();
    return host_state(host_begin, end);
  }

  bool host_state(std::size_t p, std::size_t end) {
    // A ":" outside brackets starts the port.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = p; i < end; ++i) {
      const char c = in_[i];
      if (c == '[') in_brackets = true;
      if (c == ']') in_brackets = false;
      if (c == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    const std::size_t host_end = colon == std::string_view::npos ? end : colon;
    const std::string_view host = in_.substr(p, host_end - p);
    if (host.empty() && (url_.special_ || colon != std::string_view::npos)) return false;
    if (!append_host(out(), host, url_.special_, url_.host_kind_)) return false;
    url_.host_end_ = pos();
    if (colon != std::string_view::npos) {
      const std::string_view digits = in_.substr(colon + 1, end - colon - 1);
      std::uint32_t port = 0;
      for (char c : digits) {
        if (!is_ascii_digit(static_cast<unsigned char>(c))) return false;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return false;
      }
      if (!digits.empty() && static_cast<int>(port) != default_port_) {
        url_.port_ = static_cast<std::uint16_t>(port);
        url_.has_port_ = true;
        out().push_back(':');
        out() += std::to_string(port);
      }
    }
    return path_start_state(end);
  }

  bool path_start_state(std::size_t p) {
    url_.path_start_ = pos();
    const int c = at(p);
    if (url_.special_) return path_state(is_slash(c) ? p + 1 : p);
    if (c == '?') return query_state(p + 1);
    if (c == '#') return fragment_state(p + 1);
    if (c == '/') return path_state(p + 1);
    return true;  // end of input: the path stays empty
  }

  bool file_state(std::size_t p) {
    // A file URL always has a host, the empty string unless one is given.
    out() += "//";
    url_.username_end_ = url_.host_start_ = url_.host_end_ = pos();
    url_.host_kind_ = HostKind::empty;
    const int c = at(p);
    const bool base_is_file = base_ != nullptr && base_scheme() == "file";
    if (c == '/' || c == '\\') return file_slash_state(p + 1, base_is_file);
    if (base_is_file) {
      copy_base_host_into_file();
      url_.path_start_ = pos();
      if (c == '?') {
        copy_base_path();
        return query_state(p + 1);
      }
      if (c == '#') {
        copy_base_path();
        copy_base_query();
        return fragment_state(p + 1);
      }
      if (c == -1) {
        copy_base_path();
        copy_base_query();
        return true;
      }
      if (!starts_with_windows_drive_letter(in_.substr(p))) {
        copy_base_path();
        shorten_path();
      }
      return path_state(p);
    }
    url_.path_start_ = pos();
    return path_state(p);
  }

  bool file_slash_state(std::size_t p, bool base_is_file) {
    const int c = at(p);
    if (c == '/' || c == '\\') return file_host_state(p + 1);
    if (base_is_file) {
      copy_base_host_into_file();
      url_.path_start_ = pos();
      if (!starts_with_windows_drive_letter(in_.substr(p))) {
        const std::string_view bp = base_path();
        if (bp.size() >= 3 && is_normalized_windows_drive_letter(bp.substr(1, 2)) && (bp.size() == 3 || bp[3] == '/')) {
          out().append(bp.substr(0, 3));
          segments_ = 1;
        }
      }
      return path_state(p);
    }
    url_.path_start_ = pos();
    return path_state(p);
  }

  bool file_host_state(std::size_t p) {
    std::size_t end = p;
    while (end < in_.size()) {
      const char c = in_[end];
      if (c == '/' || c == '\\' || c == '?' || c == '#') break;
      ++end;
    }
    const std::string_view host = in_.substr(p, end - p);
    if (is_windows_drive_letter(host)) {
      // "file://C:/x": the drive letter is the first path segment, the host stays empty.
      url_.path_start_ = pos();
      return path_state(p);
    }
    if (!host.empty()) {
      if (!append_host(out(), host, true, url_.host_kind_)) return false;
      if (std::string_view(out()).substr(url_.host_start_) == "localhost") {
        out().resize(url_.host_start_);
        url_.host_kind_ = HostKind::empty;
      }
      url_.host_end_ = pos();
    }
    return path_start_state(end);
  }

  // Pops the last path segment, except a file URL's lone drive letter.
  void shorten_path() {
    if (segments_ == 0) return;
    const std::string_view path = std::string_view(out()).substr(url_.path_start_);
    if (segments_ == 1 && is_file() && path.size() == 3 && is_normalized_windows_drive_letter(path.substr(1))) return;
    const std::size_t slash = path.rfind('/');
    out().resize(url_.path_start_ + slash);
    --segments_;
  }

  bool is_file() const { return url_.protocol_end_ == 5 && std::string_view(url_.buffer_).substr(0, 5) == "file:"; }

  // Path state: segments begin at p, each written as "/" + its encoded text.
  bool path_state(std::size_t p) {
    while (true) {
      std::size_t q = p;
      while (q < in_.size()) {
        const char c = in_[q];
        if (c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) break;
        ++q;
      }
      const int c = at(q);
      const std::size_t seg_start = out().size();
      out().push_back('/');
      append_encoded(out(), in_.substr(p, q - p), kPathSet);
      const std::string_view seg = std::string_view(out()).substr(seg_start + 1);
      const bool slash_follows = is_slash(c);
      if (is_double_dot(seg)) {
        out().resize(seg_start);
        shorten_path();
        if (!slash_follows) {
          out().push_back('/');
          ++segments_;
        }
      } else if (is_single_dot(seg)) {
        out().resize(seg_start);
        if (!slash_follows) {
          out().push_back('/');
          ++segments_;
        }
      } else {
        if (segments_ == 0 && is_file() && is_windows_drive_letter(seg)) out()[seg_start + 2] = ':';
        ++segments_;
      }
      if (c == '?') return query_state(q + 1);
      if (c == '#') return fragment_state(q + 1);
      if (c == -1) return true;
      p = q + 1;
    }
  }

  bool opaque_path_state(std::size_t p) {
    url_.opaque_path_ = true;
    url_.username_end_ = url_.host_start_ = url_.host_end_ = pos();
    url_.path_start_ = pos();
    std::size_t q = p;
    while (q < in_.size() && in_[q] != '?' && in_[q] != '#') ++q;
    std::string_view path = in_.substr(p, q - p);
    // A space just before "?" or "#" is escaped, so that removing the query or fragment later
    // cannot leave a trailing space that a re-parse would strip.
    const bool escape_last_space = q < in_.size() && !path.empty() && path.back() == ' ';
    if (escape_last_space) path.remove_suffix(1);
    append_encoded(out(), path, kC0ControlSet);
    if (escape_last_space) out() += "%20";
    if (q == in_.size()) return true;
    if (in_[q] == '?') return query_state(q + 1);
    return fragment_state(q + 1);
  }

  bool query_state(std::size_t p) {
    url_.search_start_ = pos();
    out().push_back('?');
    const std::size_t hash = in_.find('#', p);
    const std::size_t end = hash == std::string_view::npos ? in_.size() : hash;
    append_encoded(out(), in_.substr(p, end - p), url_.special_ ? kSpecialQuerySet : kQuerySet);
    if (hash != std::string_view::npos) return fragment_state(hash + 1);
    return true;
  }

  bool fragment_state(std::size_t p) {
    url_.hash_start_ = pos();
    out().push_back('#');
    append_encoded(out(), in_.substr(p), kFragmentSet);
    return true;
  }

  void finish() {
    // A host-less URL whose path starts with an empty segment gets "/." before the path, or
    // "//" would read back as the start of a host.
    if (url_.host_kind_ == HostKind::none && !url_.opaque_path_) {
      const std::string_view path = std::string_view(out()).substr(url_.path_start_);
      if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
        out().insert(url_.path_start_, "/.");
        url_.path_start_ += 2;
        if (url_.search_start_ != Url::kNone) url_.search_start_ += 2;
        if (url_.hash_start_ != Url::kNone) url_.hash_start_ += 2;
      }
    }
  }

  std::string_view in_;
  const Url* base_;
  Url url_;
  int default_port_ = -1;
  std::size_t segments_ = 0;  // number of segments in the (non-opaque) path
};

// ---------------------------------------------------------------------------------------------
// Public functions.

std::optional<Url> parse(std::string_view input, const Url* base) {
  // Escaping at most triples a byte, so this keeps every offset within 32 bits.
  if (input.size() > kMaxInputBytes) return std::nullopt;
  // Strip leading and trailing C0 controls and spaces.
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.front()))) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.back()))) input.remove_suffix(1);
  // Decode first, then remove tabs and newlines: the other order would glue the pieces of broken
  // sequences split by a tab or newline into a character ("\xEF\xBC\n\x8E" into U+FF0E, a full
  // stop in a host) where each piece must become U+FFFD.
  std::string decoded;
  if (!utf8::is_valid(input)) {
    decoded = to_valid_utf8(input);
    input = decoded;
  }
  std::string cleaned;
  // A plain loop: find_first_of calls memchr once per input byte.
  const bool has_tab_or_newline =
      std::any_of(input.begin(), input.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  if (has_tab_or_newline) {
    cleaned.reserve(input.size());
    for (char c : input)
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    input = cleaned;
  }
  return Parser(input, base).run();
}

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  std::string storage;
  if (!utf8::is_valid(domain)) {
    storage = to_valid_utf8(domain);
    domain = storage;
  }
  std::string out;
  if (!append_domain_to_ascii(out, domain, be_strict)) return std::nullopt;
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view bytes) {
  std::vector<std::pair<std::string, std::string>> result;
  auto decode = [](std::string_view s) {
    std::string plus_free(s);
    std::replace(plus_free.begin(), plus_free.end(), '+', ' ');
    std::string decoded;
    decoded.reserve(plus_free.size());
    append_percent_decoded(decoded, plus_free);
    if (!utf8::is_valid(decoded)) decoded = to_valid_utf8(decoded);
    return decoded;
  };
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t amp = bytes.find('&', start);
    if (amp == std::string_view::npos) amp = bytes.size();
    const std::string_view sequence = bytes.substr(start, amp - start);
    if (!sequence.empty()) {
      const std::size_t eq = sequence.find('=');
      const std::string_view name = sequence.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
      result.emplace_back(decode(name), decode(value));
    }
    start = amp + 1;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Accessors.

namespace {
std::string slice(const std::string& s, std::uint32_t from, std::uint32_t to) { return s.substr(from, to - from); }
}  // namespace

std::string Url::protocol() const { return buffer_.substr(0, protocol_end_); }

std::string Url::scheme() const { return buffer_.substr(0, protocol_end_ - 1); }

std::string Url::username() const {
  if (host_kind_ == HostKind::none) return {};
  return slice(buffer_, protocol_end_ + 2, username_end_);
}

std::string Url::password() const {
  if (host_kind_ == HostKind::none || host_start_ <= username_end_ + 1 || buffer_[username_end_] != ':') return {};
  return slice(buffer_, username_end_ + 1, host_start_ - 1);
}

bool Url::has_credentials() const noexcept { return host_kind_ != HostKind::none && host_start_ > protocol_end_ + 2; }

std::string Url::hostname() const {
  if (host_kind_ == HostKind::none) return {};
  return slice(buffer_, host_start_, host_end_);
}

std::string Url::host() const {
  if (host_kind_ == HostKind::none) return {};
  return slice(buffer_, host_start_, has_port_ ? path_start_ : host_end_);
}

std::string Url::port() const {
  if (!has_port_) return {};
  return slice(buffer_, host_end_ + 1, path_start_);
}

std::optional<std::uint16_t> Url::port_number() const noexcept {
  if (!has_port_) return std::nullopt;
  return port_;
}

std::string Url::pathname() const {
  const std::uint32_t end = search_start_ != kNone ? search_start_
                            : hash_start_ != kNone ? hash_start_
                                                   : static_cast<std::uint32_t>(buffer_.size());
  return slice(buffer_, path_start_, end);
}

std::string Url::search() const {
  if (search_start_ == kNone) return {};
  const std::uint32_t end = hash_start_ != kNone ? hash_start_ : static_cast<std::uint32_t>(buffer_.size());
  if (end - search_start_ <= 1) return {};
  return slice(buffer_, search_start_, end);
}

std::string Url::hash() const {
  if (hash_start_ == kNone || buffer_.size() - hash_start_ <= 1) return {};
  return buffer_.substr(hash_start_);
}

std::string Url::origin() const {
  const std::string_view s = std::string_view(buffer_).substr(0, protocol_end_ - 1);
  if (s == "blob") {
    // The origin of the URL the blob was made under, when that is an http(s) URL.
    const auto inner = parse(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (special_ && s != "file") return std::string(s) + "://" + host();
  return "null";
}

}  // namespace pellix::platform::url
