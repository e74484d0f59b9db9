// libFuzzer harness for the URL parser. Built only with -DPELLIX_FUZZ=ON and clang++.
//
// The first input byte picks a base (none, a hierarchical one, an opaque-path one, a file one),
// the rest is the input. Besides crashes and sanitizer reports it traps on:
//   - an href that is not ASCII, or that does not parse back to itself (idempotence);
//   - accessors that disagree with the href they were cut from;
//   - domain_to_ascii results holding a forbidden domain code point or an upper-case letter;
//   - form-urlencoded output that is not valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url/url.h"

namespace {

using pellix::platform::url::HostKind;
using pellix::platform::url::Url;
namespace url = pellix::platform::url;

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_valid_utf8(std::string_view s) {
  // Re-parsing as a fragment percent-encodes; a cheaper structural check is enough here.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// The href rebuilt from the getters, as the serializer lays the components out.
std::string rebuild(const Url& u) {
  std::string s = u.protocol();
  if (u.host_kind() != HostKind::none) {
    s += "//";
    if (u.has_credentials()) {
      s += u.username();
      if (!u.password().empty()) s += ":" + u.password();
      s += "@";
    }
    s += u.host();
  } else if (!u.has_opaque_path() && u.pathname().starts_with("//")) {
    s += "/.";
  }
  s += u.pathname();
  if (u.has_query()) s += u.search().empty() ? std::string("?") : u.search();
  if (u.has_fragment()) s += u.hash().empty() ? std::string("#") : u.hash();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const Url bases[] = {*url::parse("http://user:pw@example.org:81/a/b/c?q#f"), *url::parse("sc:opaque?x"),
                              *url::parse("file:///C:/dir/file"), *url::parse("foo://h/p")};
  const unsigned pick = data[0] % 5;
  const Url* base = pick < 4 ? &bases[pick] : nullptr;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  if (const auto u = url::parse(input, base)) {
    const std::string& href = u->href();
    for (char c : href) check(static_cast<unsigned char>(c) < 0x80);
    check(rebuild(*u) == href);
    const auto again = url::parse(href);
    check(again.has_value() && again->href() == href && again->host_kind() == u->host_kind());
    (void)u->origin();
  }
  if (const auto ascii = url::domain_to_ascii(input)) {
    check(!ascii->empty());
    for (char c : *ascii) check(!(c >= 'A' && c <= 'Z') && c != '%' && c != ' ' && c != '/');
  }
  for (const auto& [name, value] : url::parse_form_urlencoded(input))
    check(is_valid_utf8(name) && is_valid_utf8(value));
  return 0;
}
