#pragma once
// URLs as the WHATWG URL Standard defines them: the basic URL parser (with and without a base),
// the serializer, the URL API's accessors, the host's kind, domain to ASCII and
// application/x-www-form-urlencoded parsing. Our own parser; ICU serves only UTS #46.
//
// Input is UTF-8. The standard works on scalar value strings, so bytes that are not well-formed
// UTF-8 are read as U+FFFD (one per maximal ill-formed subsequence, as the Encoding Standard's
// UTF-8 decoder does); a caller holding UTF-16 converts lone surrogates to U+FFFD the same way.
// Every string returned is valid UTF-8, and an href is always ASCII.
//
// A Url is the URL record serialized eagerly: one string (the href) plus the offsets of its
// components, so accessors are substrings and copying a Url copies one string.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellix::platform::url {

// What the host of a URL is. `none` = the URL has no host ("mailto:x", "foo:/p");
// `empty` = the host is the empty string ("file:///p", "foo://"); `opaque` = the host of a
// non-special URL (percent-encoded, not a domain).
enum class HostKind : std::uint8_t { none, domain, ipv4, ipv6, opaque, empty };

class Url {
 public:
  // The URL API's getters, byte for byte as a browser's `URL` returns them.
  const std::string& href() const noexcept { return buffer_; }
  std::string protocol() const;  // scheme followed by ":" ("https:")
  std::string username() const;  // percent-encoded as stored
  std::string password() const;
  std::string host() const;      // hostname, then ":" and the port when one is set
  std::string hostname() const;  // IPv6 in brackets ("[::1]"); "" when none or empty
  std::string port() const;      // "" when the port is the scheme's default or absent
  std::string pathname() const;  // for an opaque path the path itself ("mailto:a" -> "a")
  std::string search() const;    // "" when the query is null or empty, else "?" + query
  std::string hash() const;      // "" when the fragment is null or empty, else "#" + fragment
  std::string origin() const;    // ASCII serialization; "null" for an opaque origin

  // Record-level facts the getters flatten.
  std::string scheme() const;  // lower case, without ":"
  HostKind host_kind() const noexcept { return host_kind_; }
  std::optional<std::uint16_t> port_number() const noexcept;  // null when default or none
  bool is_special() const noexcept { return special_; }       // http(s), ws(s), ftp, file
  bool has_opaque_path() const noexcept { return opaque_path_; }
  bool has_credentials() const noexcept;                               // a non-empty username or password
  bool has_query() const noexcept { return search_start_ != kNone; }   // "?" present
  bool has_fragment() const noexcept { return hash_start_ != kNone; }  // "#" present

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.buffer_ == b.buffer_; }

 private:
  friend class Parser;
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  Url() = default;

  std::string buffer_;              // the href
  std::uint32_t protocol_end_ = 0;  // just past the scheme's ":"
  std::uint32_t username_end_ = 0;  // username is [protocol_end_ + 2, username_end_) with a host
  std::uint32_t host_start_ = 0;    // password sits between username_end_ + 1 and "@"
  std::uint32_t host_end_ = 0;
  std::uint32_t path_start_ = 0;        // port text is [host_end_ + 1, ...) when port_ is set
  std::uint32_t search_start_ = kNone;  // index of "?"
  std::uint32_t hash_start_ = kNone;    // index of "#"
  std::uint16_t port_ = 0;
  bool has_port_ = false;
  HostKind host_kind_ = HostKind::none;
  bool special_ = false;
  bool opaque_path_ = false;
};

// The basic URL parser. nullopt = failure. With a base, `input` is resolved against it
// (a `Location` header value against the request URL, a relative link against its page).
// Leading and trailing C0 controls and spaces are stripped; tabs and newlines are removed.
// Input longer than 256 MiB fails (the offsets are 32-bit).
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// Parses application/x-www-form-urlencoded bytes into name/value pairs in order: "&"
// separates, the first "=" splits, "+" is a space, percent-escapes are decoded, and the
// results are read as UTF-8 (ill-formed bytes become U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view bytes);

// The standard's "domain to ASCII" as the host parser applies it: UTS #46 ToASCII
// (nontransitional, CheckBidi and CheckJoiners on, CheckHyphens, UseSTD3ASCIIRules and
// VerifyDnsLength = be_strict), an all-ASCII domain simply lower-cased when not strict, then
// failure for an empty result or one holding a forbidden domain code point. `domain` is UTF-8
// and must already be percent-decoded. Not an IPv4 check: "127.1" comes back as "127.1".
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace pellix::platform::url
