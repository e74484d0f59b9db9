#include "platform/url/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "platform/json.h"

namespace pellix::platform::url {
namespace {

// ---------------------------------------------------------------------------------------------
// Conformance data, read at run time so that it can be replaced without rebuilding.

const std::string kWptDir = PELLIX_SOURCE_ROOT "/apps/desktop/native/platform/url/testdata/";

// The data is JavaScript's view of strings: UTF-16, where "\uD800" alone is legal. A URL's
// input is a scalar value string (what a browser's USVString conversion hands the parser), so
// a lone surrogate escape is rewritten to U+FFFD before the JSON reader, which rejects it, sees
// the text. Paired escapes are kept.
std::string replace_lone_surrogates(const std::string& text) {
  auto hex4 = [&](std::size_t i, unsigned& v) {
    if (i + 4 > text.size()) return false;
    v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      const char c = text[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') v |= static_cast<unsigned>((c | 0x20) - 'a' + 10);
      else return false;
    }
    return true;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    unsigned v = 0;
    if (text[i + 1] != 'u' || !hex4(i + 2, v)) {  // another escape: copy both characters
      out.append(text, i, 2);
      ++i;
      continue;
    }
    unsigned low = 0;
    const bool high = v >= 0xD800 && v <= 0xDBFF;
    if (high && i + 11 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' && hex4(i + 8, low) &&
        low >= 0xDC00 && low <= 0xDFFF) {
      out.append(text, i, 12);
      i += 11;
    } else if (v >= 0xD800 && v <= 0xDFFF) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(text, i, 6);
      i += 5;
    }
  }
  return out;
}

std::optional<Json> load_wpt(const std::string& name) {
  std::ifstream file(kWptDir + name, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream ss;
  ss << file.rdbuf();
  return parse_json(replace_lone_surrogates(ss.str()));
}

TEST(UrlWptLoader, LoneSurrogatesBecomeReplacementCharacters) {
  const auto v = parse_json(replace_lone_surrogates(R"(["a\uD800b", "\uDC00", "\uD83D\uDE00", "\\uD800"])"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)[0],
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ((*v)[1], "\xEF\xBF\xBD");
  EXPECT_EQ((*v)[2], "\xF0\x9F\x98\x80");
  EXPECT_EQ((*v)[3], "\\uD800");  // an escaped backslash, not an escape
}

// The application/x-www-form-urlencoded serializer, to compare parse_form_urlencoded's output
// with the data's searchParams strings.
std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](const std::string& s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (c == ' ') out += '+';
      else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
               c == '.' || c == '_')
        out += static_cast<char>(c);
      else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += encode(name) + "=" + encode(value);
  }
  return out;
}

// Mismatches of one case, empty when it passes; each reads "what: got X, want Y".
using Problems = std::vector<std::string>;

void expect_field(Problems& problems, const char* what, const std::string& got, const Json& want) {
  if (got != want.get<std::string>()) problems.push_back(std::string(what) + ": got " + got + ", want " + want.dump());
}

Problems check_url_case(const Json& t) {
  Problems problems;
  const std::string input = t["input"];
  std::optional<Url> base;
  if (!t["base"].is_null()) {
    base = parse(t["base"].get<std::string>());
    if (!base) return {"the base does not parse"};
  }
  const auto url = parse(input, base ? &*base : nullptr);
  if (t.value("failure", false)) {
    if (url) problems.push_back("parsed to " + url->href() + ", want failure");
    // "relativeTo" marks an input that fails alone but parses against some base without an
    // opaque path ("https:@/x" needs an https one), or against any base at all.
    if (t.contains("relativeTo") && !base) {
      const auto http_base = parse("http://example.org/foo/bar");
      const auto https_base = parse("https://example.org/foo/bar");
      const auto opaque_base = parse("about:blank");
      if (!parse(input, &*http_base) && !parse(input, &*https_base))
        problems.push_back("does not parse against a non-opaque-path base");
      if (t["relativeTo"] == "any-base" && !parse(input, &*opaque_base))
        problems.push_back("does not parse against an opaque-path base");
    }
    return problems;
  }
  if (!url) return {"failed to parse, want " + t["href"].dump()};
  expect_field(problems, "href", url->href(), t["href"]);
  expect_field(problems, "protocol", url->protocol(), t["protocol"]);
  expect_field(problems, "username", url->username(), t["username"]);
  expect_field(problems, "password", url->password(), t["password"]);
  expect_field(problems, "host", url->host(), t["host"]);
  expect_field(problems, "hostname", url->hostname(), t["hostname"]);
  expect_field(problems, "port", url->port(), t["port"]);
  expect_field(problems, "pathname", url->pathname(), t["pathname"]);
  expect_field(problems, "search", url->search(), t["search"]);
  expect_field(problems, "hash", url->hash(), t["hash"]);
  if (t.contains("origin")) expect_field(problems, "origin", url->origin(), t["origin"]);
  if (t.contains("searchParams")) {
    const std::string search = url->search();
    expect_field(problems, "searchParams",
                 serialize_form(parse_form_urlencoded(search.empty() ? search : search.substr(1))), t["searchParams"]);
  }
  return problems;
}

// The WPT harness's toascii test: the input as the host of "https://{input}/x", and
// domain_to_ascii, which is the host parser's domain step.
Problems check_toascii_case(const Json& t) {
  Problems problems;
  const std::string input = t["input"];
  const auto url = parse("https://" + input + "/x");
  const auto ascii = domain_to_ascii(input);
  if (t["output"].is_null()) {
    if (url) problems.push_back("parsed with host " + url->host() + ", want failure");
    // Inputs holding URL delimiters fail in the URL grammar before the domain step.
    if (input.find_first_of("/?#\\@:%") == std::string::npos && ascii)
      problems.push_back("domain_to_ascii gave " + *ascii + ", want failure");
    return problems;
  }
  if (!url) return {"failed to parse, want host " + t["output"].dump()};
  expect_field(problems, "host", url->host(), t["output"]);
  expect_field(problems, "hostname", url->hostname(), t["output"]);
  if (url->pathname() != "/x") problems.push_back("pathname " + url->pathname());
  // An IPv4-looking result is rewritten by the host parser; domain_to_ascii stops short of it.
  if (url->host_kind() == HostKind::domain && input.find('%') == std::string::npos)
    expect_field(problems, "domain_to_ascii", ascii.value_or("<failure>"), t["output"]);
  return problems;
}

template <class Check>
void run_wpt_file(const std::string& name, Check check) {
  const auto data = load_wpt(name);
  ASSERT_TRUE(data) << "no conformance data: " << kWptDir << name << " is absent or not JSON";
  int cases = 0, passed = 0;
  for (const Json& t : *data) {
    if (!t.is_object()) continue;  // comments
    ++cases;
    const Problems problems = check(t);
    if (problems.empty()) {
      ++passed;
      continue;
    }
    std::string text = "input " + t["input"].dump();
    if (t.contains("base") && !t["base"].is_null()) text += " base " + t["base"].dump();
    for (const std::string& p : problems) text += "\n  " + p;
    ADD_FAILURE() << text;
  }
  std::cout << "[ wpt ] " << name << ": " << passed << " of " << cases << " cases pass\n";
  ::testing::Test::RecordProperty("cases", cases);
  ::testing::Test::RecordProperty("passed", passed);
  EXPECT_GT(cases, 0);
}

TEST(UrlWpt, UrlTestData) { run_wpt_file("urltestdata.json", check_url_case); }

TEST(UrlWpt, ToAscii) { run_wpt_file("toascii.json", check_toascii_case); }

std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::u32string utf32(std::string_view in) {
  std::u32string out;
  for (std::size_t i = 0; i < in.size();) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    const std::size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n && i + k < in.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// RFC 3492 Punycode decoding of one label's part after "xn--"; nullopt when it does not decode.
std::optional<std::u32string> punycode_decode(std::string_view in) {
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  std::u32string out;
  const std::size_t delimiter = in.rfind('-');
  std::size_t pos = 0;
  if (delimiter != std::string_view::npos) {
    for (char c : in.substr(0, delimiter)) out.push_back(static_cast<unsigned char>(c));
    pos = delimiter + 1;
  }
  std::uint64_t n = 128, i = 0, bias = 72;
  for (bool first = true; pos < in.size(); first = false) {
    const std::uint64_t old_i = i;
    for (std::uint64_t w = 1, k = kBase;; k += kBase) {
      if (pos >= in.size()) return std::nullopt;
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(in[pos++])));
      const std::uint64_t digit = c >= 'a' && c <= 'z' ? c - 'a' : c >= '0' && c <= '9' ? c - '0' + 26 : kBase;
      if (digit >= kBase) return std::nullopt;
      i += digit * w;
      const std::uint64_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
      if (digit < t) break;
      w *= kBase - t;
      if (i > 0x10FFFF * 64 || w > 0x10FFFF * 64) return std::nullopt;
    }
    const std::uint64_t count = out.size() + 1;
    std::uint64_t delta = first ? (i - old_i) / kDamp : (i - old_i) / 2;
    delta += delta / count;
    std::uint64_t k = 0;
    for (; delta > ((kBase - kTmin) * kTmax) / 2; k += kBase) delta /= kBase - kTmin;
    bias = k + (kBase - kTmin + 1) * delta / (delta + kSkew);
    n += i / count;
    i %= count;
    if (n > 0x10FFFF) return std::nullopt;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// A host's code points, with its Punycode labels decoded (those that do not decode stay as written).
std::u32string host_code_points(std::string_view host) {
  std::u32string out;
  for (std::size_t start = 0; start <= host.size();) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    std::optional<std::u32string> decoded;
    if (label.size() > 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label.substr(2, 2) == "--")
      decoded = punycode_decode(label.substr(4));
    out += decoded ? *decoded : utf32(label);
    if (dot < host.size()) out += U'.';
    start = dot + 1;
  }
  return out;
}

TEST(UrlWptHarness, PunycodeLabelsAreDecodedForTheUnicodeVersionCheck) {
  EXPECT_EQ(host_code_points("xn--bcher-kva.example"), U"b\u00FCcher.example");
  EXPECT_EQ(host_code_points("xn--9-i0j5967eg3qz.ss"), U"\U00032B9A9\uA369\u17D3.ss");
  EXPECT_EQ(host_code_points("xn--a.xn--zca"), U"\u0080.\u00DF");
  EXPECT_EQ(host_code_points("xn--0.com"), U"xn--0.com");  // does not decode
}

// The UTS #46 conformance data through the URL parser, as web-platform-tests runs it. Two kinds
// of case are left out: the empty input, which cannot stand for a host in "https:///x", and
// hosts that are valid only with ideographs newer than Unicode 16 (CJK Extension J), written
// as they are or in Punycode, which the host parser's IDNA data does not know.
TEST(UrlWpt, IdnaTestV2) {
  run_wpt_file("IdnaTestV2.json", [](const Json& t) -> Problems {
    const std::string input = t["input"];
    const std::u32string code_points = host_code_points(input);
    const bool newer =
        std::any_of(code_points.begin(), code_points.end(), [](char32_t c) { return c >= 0x323B0 && c <= 0x3347F; });
    if (input.empty() || (newer && !t["output"].is_null())) return {};
    return check_toascii_case(t);
  });
}

// ---------------------------------------------------------------------------------------------
// The correction table applied ahead of ICU, checked against the Unicode 16 IDNA mapping table
// it was generated from (idna/mappingTable.json).

struct IdnaUpdate {
  char32_t cp;
  const char* to;
};
constexpr IdnaUpdate kIdnaUpdates[] = {
#include "platform/url/idna/idna_update.inc"
};

struct IdnaRow {
  char32_t first, last;
  int status;  // 1 mapped, 2 valid, 3 disallowed, 6 deviation, 7 ignored
  std::string mapping;
};

std::vector<IdnaRow> load_idna_mapping_table() {
  std::ifstream file(PELLIX_SOURCE_ROOT "/apps/desktop/native/platform/url/idna/mappingTable.json", std::ios::binary);
  std::stringstream ss;
  ss << file.rdbuf();
  const std::optional<Json> table = parse_json(ss.str());
  std::vector<IdnaRow> rows;
  if (!table || !table->is_array()) return rows;
  for (const Json& row : *table) {
    IdnaRow r;
    if (row[0].is_array()) {
      r.first = row[0][0].get<char32_t>();
      r.last = row[0][1].get<char32_t>();
    } else {
      r.first = r.last = row[0].get<char32_t>();
    }
    r.status = row[1].get<int>();
    if (row.size() > 2) r.mapping = row[2].get<std::string>();
    rows.push_back(std::move(r));
  }
  return rows;
}

const IdnaRow* idna_row(const std::vector<IdnaRow>& rows, char32_t cp) {
  const auto it =
      std::upper_bound(rows.begin(), rows.end(), cp, [](char32_t c, const IdnaRow& r) { return c < r.first; });
  if (it == rows.begin() || std::prev(it)->last < cp) return nullptr;
  return &*std::prev(it);
}

// Every correction is what the Unicode 16 table says of that code point: its mapping, or
// nothing for an ignored one. A code point that table disallows is never made into letters.
TEST(UrlIdna, CorrectionTableHoldsOnlyWhatUnicode16MapsOrIgnores) {
  const std::vector<IdnaRow> rows = load_idna_mapping_table();
  ASSERT_GT(rows.size(), 9000u) << "idna/mappingTable.json is missing or not the mapping table";
  for (std::size_t i = 0; i < std::size(kIdnaUpdates); ++i) {
    const IdnaUpdate& u = kIdnaUpdates[i];
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<unsigned>(u.cp));
    if (i > 0) {
      EXPECT_LT(kIdnaUpdates[i - 1].cp, u.cp) << "the table must be sorted";
    }
    const IdnaRow* row = idna_row(rows, u.cp);
    ASSERT_NE(row, nullptr);
    switch (row->status) {
      case 1:
        EXPECT_EQ(u.to, row->mapping);
        break;
      case 7:
        EXPECT_EQ(std::string(u.to), "");
        break;
      case 3:
        EXPECT_EQ(std::string(u.to), "\xEF\xBF\xBD") << "disallowed must stay disallowed";
        break;
      default:
        ADD_FAILURE() << "status " << row->status << " needs no correction ahead of ICU";
    }
  }
}

// Code points that Unicode 16 disallows never name a host, whatever they look like: among them
// the ones a table from a later Unicode would map to letters (U+209D to "w", U+1D6A6 to "ss").
TEST(UrlIdna, DisallowedCodePointsFailAsHosts) {
  EXPECT_FALSE(parse("http://\xE2\x82\x9D\xE2\x82\x9D\xE2\x82\x9D.example.com/"));  // ₝₝₝
  const std::vector<IdnaRow> rows = load_idna_mapping_table();
  ASSERT_GT(rows.size(), 9000u);
  std::vector<char32_t> samples = {0x0558, 0x058B, 0x058C, 0x209D, 0x209E, 0x209F,  0xA7D2, 0xA7D4,
                                   0xA7DD, 0xA7E2, 0xA7F1, 0xAB6C, 0xAB6D, 0x1D6A6, 0x1DF95};
  for (char32_t c = 0x107BB; c <= 0x107BF; ++c) samples.push_back(c);
  for (char32_t c = 0x1B123; c <= 0x1B126; ++c) samples.push_back(c);
  for (char32_t c = 0x1DFD0; c <= 0x1DFFF; ++c) samples.push_back(c);
  // And the ends of every disallowed range of the table.
  for (const IdnaRow& row : rows) {
    if (row.status != 3) continue;
    for (char32_t c : {row.first, row.last})
      if (c < 0xD800 || c > 0xDFFF) samples.push_back(c);
  }
  for (char32_t c : samples) {
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<unsigned>(c));
    const IdnaRow* row = idna_row(rows, c);
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->status, 3) << "not disallowed in Unicode 16";
    const auto u = parse("http://a" + utf8(c) + "b.example.com/");
    EXPECT_FALSE(u) << u->href();
  }
}

// ---------------------------------------------------------------------------------------------
// What the rest of the program relies on.

TEST(Url, HostsThatTheProgramCompares) {
  struct Case {
    const char* input;
    const char* href;
    const char* host;
    HostKind kind;
  };
  const Case cases[] = {
      {"http://127.1/", "http://127.0.0.1/", "127.0.0.1", HostKind::ipv4},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", HostKind::ipv4},
      {"http://0177.0.0.01/", "http://127.0.0.1/", "127.0.0.1", HostKind::ipv4},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", HostKind::ipv4},
      {"http://[::ffff:7f00:1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", HostKind::ipv6},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", HostKind::ipv6},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]", HostKind::ipv6},
      {"HTTPS://Pay.Example.COM/Path", "https://pay.example.com/Path", "pay.example.com", HostKind::domain},
      {"https://pay.example.com./", "https://pay.example.com./", "pay.example.com.", HostKind::domain},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/", "xn--bcher-kva.example", HostKind::domain},
      {"https://example.com:443/", "https://example.com/", "example.com", HostKind::domain},
      {"https://example.com:8443/", "https://example.com:8443/", "example.com:8443", HostKind::domain},
      {"foo://Example.COM/", "foo://Example.COM/", "Example.COM", HostKind::opaque},
      {"foo://", "foo://", "", HostKind::empty},
      {"file:///etc/hosts", "file:///etc/hosts", "", HostKind::empty},
      {"file://localhost/etc", "file:///etc", "", HostKind::empty},
      {"mailto:someone@example.com", "mailto:someone@example.com", "", HostKind::none},
      {"foo:/a/b", "foo:/a/b", "", HostKind::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto u = parse(c.input);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->href(), c.href);
    EXPECT_EQ(u->host(), c.host);
    EXPECT_EQ(u->host_kind(), c.kind);
  }
}

TEST(Url, PortNumber) {
  EXPECT_EQ(parse("https://example.com:443/")->port_number(), std::nullopt);
  EXPECT_EQ(parse("https://example.com/")->port_number(), std::nullopt);
  EXPECT_EQ(parse("http://example.com:0080/")->port_number(),
            std::nullopt);  // 80 is http's default
  EXPECT_EQ(parse("https://example.com:8443/")->port_number(), 8443);
  EXPECT_EQ(parse("https://example.com:80/")->port_number(), 80);
  EXPECT_EQ(parse("foo://h:0/")->port_number(), 0);
  EXPECT_FALSE(parse("https://example.com:65536/"));
  EXPECT_FALSE(parse("https://example.com:8a/"));
}

TEST(Url, ResolvesLocationHeaderValues) {
  const auto base = parse("https://api.example.com/v1/sub/feed?token=abc#top");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      {"../download/file.yaml", "https://api.example.com/v1/download/file.yaml"},
      {"/other?x=1", "https://api.example.com/other?x=1"},
      {"//cdn.example.net/f", "https://cdn.example.net/f"},
      {"?page=2", "https://api.example.com/v1/sub/feed?page=2"},
      {"#frag", "https://api.example.com/v1/sub/feed?token=abc#frag"},
      {"", "https://api.example.com/v1/sub/feed?token=abc"},
      {"next", "https://api.example.com/v1/sub/next"},
      {"http://elsewhere.example/", "http://elsewhere.example/"},
      {"https:relative", "https://api.example.com/v1/sub/relative"},
      {"\\\\cdn.example.net\\g", "https://cdn.example.net/g"},
  };
  for (const auto& [location, expected] : cases) {
    SCOPED_TRACE(location);
    const auto u = parse(location, &*base);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->href(), expected);
  }
  EXPECT_FALSE(parse("//", &*base));  // special scheme, empty host
  EXPECT_FALSE(parse("x", nullptr));
  const auto opaque = parse("mailto:a@b");
  EXPECT_FALSE(parse("x", &*opaque));
  EXPECT_EQ(parse("#y", &*opaque)->href(), "mailto:a@b#y");
}

TEST(Url, CredentialsThroughTheAccessors) {
  const auto u = parse("https://us%20er:p@ss:w@host.example/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username(), "us%20er");
  EXPECT_EQ(u->password(), "p%40ss%3Aw");
  EXPECT_EQ(u->host(), "host.example");
  EXPECT_TRUE(u->has_credentials());
  EXPECT_EQ(u->origin(), "https://host.example");

  const auto user_only = parse("https://user@host/");
  EXPECT_EQ(user_only->username(), "user");
  EXPECT_EQ(user_only->password(), "");
  const auto pass_only = parse("https://:secret@host/");
  EXPECT_EQ(pass_only->href(), "https://:secret@host/");
  EXPECT_EQ(pass_only->username(), "");
  EXPECT_EQ(pass_only->password(), "secret");
  const auto none = parse("https://:@host/");
  EXPECT_EQ(none->href(), "https://host/");
  EXPECT_FALSE(none->has_credentials());
  EXPECT_FALSE(parse("https://user@/"));
}

TEST(Url, ComponentsAndFlags) {
  const auto u = parse("HTTP://h/a/./b/../c?q=1 2#f g");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "http://h/a/c?q=1%202#f%20g");
  EXPECT_EQ(u->scheme(), "http");
  EXPECT_EQ(u->protocol(), "http:");
  EXPECT_EQ(u->pathname(), "/a/c");
  EXPECT_EQ(u->search(), "?q=1%202");
  EXPECT_EQ(u->hash(), "#f%20g");
  EXPECT_TRUE(u->is_special());
  EXPECT_FALSE(u->has_opaque_path());

  const auto empty_parts = parse("http://h/?#");
  EXPECT_EQ(empty_parts->href(), "http://h/?#");
  EXPECT_EQ(empty_parts->search(), "");
  EXPECT_EQ(empty_parts->hash(), "");
  EXPECT_TRUE(empty_parts->has_query());
  EXPECT_TRUE(empty_parts->has_fragment());

  const auto opaque = parse("data:text/plain,hi there");
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->is_special());
  EXPECT_EQ(opaque->pathname(), "text/plain,hi there");
  EXPECT_EQ(opaque->origin(), "null");
  EXPECT_EQ(parse("blob:https://a.example:8443/uuid")->origin(), "https://a.example:8443");
}

TEST(Url, RefusesMalformedInput) {
  for (const char* bad :
       {"https://exa mple.com/", "http://[::1/", "http://[::1]x/", "http://1.2.3.256/", "http://0x100000000/",
        "https://", "http://:80/", "https://a<b/", "http://[1:2:3:4:5:6:7:8:9]/", "https://xn--a.\xC3\x9F/",
        "https://\xEF\xBF\xBD.com/", "", "noscheme", "1http://x/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse(bad).has_value());
  }
}

TEST(Url, IllFormedUtf8IsReadAsReplacementCharacters) {
  // Each maximal ill-formed subsequence is one U+FFFD: the truncated E2 82, then the lone FF.
  EXPECT_EQ(parse("http://h/\xE2\x82\xFF?\xC0")->href(), "http://h/%EF%BF%BD%EF%BF%BD?%EF%BF%BD");
  // A host whose percent-decoded bytes are not UTF-8 fails, as U+FFFD is not a domain code point.
  EXPECT_FALSE(parse("http://%FF.example/"));
}

// Bytes are decoded before tabs and newlines go: the pieces of a sequence split by one are each
// ill-formed and never join into a character (EF BC 8E would be U+FF0E, a full stop in a host).
TEST(Url, TabsAndNewlinesGoOnlyAfterDecoding) {
  for (const char* split : {"\n", "\t", "\r", "\r\n\t"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(split)));
    const std::string host = std::string("http://evil\xEF\xBC") + split + "\x8E" + "com/";
    const auto u = parse(host);
    EXPECT_FALSE(u) << u->href();
    const auto path = parse(std::string("http://h/\xEF\xBC") + split + "\x8E");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->href(), "http://h/%EF%BF%BD%EF%BF%BD");
  }
  // A whole character around nothing to remove, and tabs between whole characters, still read.
  const auto whole = parse(
      "http://evil\xEF\xBC\x8E"
      "com/");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->href(), "http://evil.com/");
  EXPECT_EQ(parse("http://b\xC3\xBC\tcher\n.example/")->href(), "http://xn--bcher-kva.example/");
}

TEST(Url, DomainToAscii) {
  EXPECT_EQ(domain_to_ascii("B\xC3\xBC"
                            "cher.DE"),
            "xn--bcher-kva.de");
  EXPECT_EQ(domain_to_ascii("-x.example"), "-x.example");  // hyphen rules off when not strict
  EXPECT_EQ(domain_to_ascii("a_b.example"), "a_b.example");
  EXPECT_EQ(domain_to_ascii("127.1"), "127.1");
  EXPECT_EQ(domain_to_ascii("pay.example.com."), "pay.example.com.");
  EXPECT_FALSE(domain_to_ascii(""));
  EXPECT_FALSE(domain_to_ascii("a b"));
  EXPECT_FALSE(domain_to_ascii("a%41"));
  EXPECT_FALSE(domain_to_ascii("\xE2\x80\x8D.example"));  // ZWJ: CheckJoiners
  EXPECT_EQ(domain_to_ascii("example.com", true), "example.com");
  EXPECT_FALSE(domain_to_ascii("-x.example", true));
  EXPECT_FALSE(domain_to_ascii("a_b.example", true));
}

// A label starting "xn--" is taken only when its Punycode decodes to a valid label in NFC; the
// other labels of an ASCII host are only lower-cased. Hosts of non-special URLs are opaque and
// never decoded.
TEST(Url, PunycodeLabelsMustDecodeToValidLabels) {
  struct Case {
    const char* host;
    const char* want;  // the serialised host, or nullptr for a failure
  };
  const Case cases[] = {
      {"xn--", nullptr},               // nothing to decode
      {"xn--a", nullptr},              // decodes to U+0080, a control
      {"xn--ab-fg", nullptr},          // not Punycode
      {"xn--cafe-yvc", nullptr},       // "cafe" and a combining acute: not NFC
      {"xn--caf-dma", "xn--caf-dma"},  // the NFC form of the same word
      {"shop.xn--cafe-yvc.example", nullptr},
      {"XN--CAF-DMA.Example", "xn--caf-dma.example"},
      {"Xn--Zca", "xn--zca"},
      {"xn--xn--a--gua", nullptr},   // decodes to a label that itself starts "xn--"
      {"xn--1ug.example", nullptr},  // a lone zero width joiner: CheckJoiners
      {"xn--mhb.1", nullptr},        // right-to-left label beside a digit one: CheckBidi
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"caf\xC3\xA9.example", "xn--caf-dma.example"},
      {"xnn--a.example", "xnn--a.example"},  // not the prefix
      {"a--b.xn--zca", "a--b.xn--zca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto u = parse(std::string("https://") + c.host + "/");
    const auto ascii = domain_to_ascii(c.host);
    if (c.want == nullptr) {
      EXPECT_FALSE(u.has_value()) << u->href();
      EXPECT_FALSE(ascii.has_value()) << *ascii;
    } else {
      ASSERT_TRUE(u.has_value());
      EXPECT_EQ(u->host(), c.want);
      EXPECT_EQ(ascii, c.want);
    }
  }
  EXPECT_EQ(parse("foo://xn--a/")->host(), "xn--a");
  EXPECT_EQ(parse("foo://xn--cafe-yvc/")->host(), "xn--cafe-yvc");
}

TEST(Url, FormUrlencoded) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form_urlencoded("a=1&b=%20+x&&c&=d&e=%zz&f=%C3%A9&g=%FF&h=a=b"), (Pairs{{"a", "1"},
                                                                                          {"b", "  x"},
                                                                                          {"c", ""},
                                                                                          {"", "d"},
                                                                                          {"e", "%zz"},
                                                                                          {"f", "\xC3\xA9"},
                                                                                          {"g", "\xEF\xBF\xBD"},
                                                                                          {"h", "a=b"}}));
  EXPECT_TRUE(parse_form_urlencoded("").empty());
  EXPECT_TRUE(parse_form_urlencoded("&&").empty());
  EXPECT_EQ(parse_form_urlencoded("%2B=%26"), (Pairs{{"+", "&"}}));
}

// ---------------------------------------------------------------------------------------------
// Property: the parser never crashes, and a parsed URL's href parses back to itself with the
// same components. Inputs are WPT inputs mutated at random (seeded, so a failure reproduces).
//
// No exception is needed: the standard's known re-parse traps (a host-less path starting with
// "//", a space before a removed query in an opaque path) are closed by "/." and "%20" in the
// serialization, and parsing never removes a query or fragment.

TEST(UrlProperty, MutatedInputsParseIdempotently) {
  std::vector<std::pair<std::string, std::string>> seeds;  // input, base ("" = none)
  const auto data = load_wpt("urltestdata.json");
  ASSERT_TRUE(data) << "no conformance data in " << kWptDir;
  {
    for (const Json& t : *data)
      if (t.is_object()) seeds.emplace_back(t["input"], t["base"].is_null() ? "" : t["base"].get<std::string>());
  }
  for (const char* s : {"http://a/b?c#d", "file:///C:/x", "foo://u:p@h:1/p?q#f", "https://[::1]:8080/",
                        "http://0x7f.1/", "sc:opaque path?x", "blob:https://e.example/x"})
    seeds.emplace_back(s, "");

  const std::string alphabet[] = {"/",
                                  "\\",
                                  ":",
                                  "?",
                                  "#",
                                  "@",
                                  "[",
                                  "]",
                                  "%",
                                  "%2e",
                                  ".",
                                  "..",
                                  "0x",
                                  "0",
                                  "9",
                                  " ",
                                  "\t",
                                  "a",
                                  "Z",
                                  "|",
                                  "C:",
                                  "%41",
                                  "%zz",
                                  "\xC3\x9F",
                                  "\xE2\x80\x8D",
                                  "\xEF\xBF\xBD",
                                  "\xFF",
                                  "\xF0\x9F\x98\x80",
                                  "xn--",
                                  "^",
                                  "'",
                                  "\x01"};
  std::mt19937 rng(20240611u);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  int parsed = 0;
  constexpr int kRounds = 4000;
  for (int round = 0; round < kRounds; ++round) {
    auto [input, base_text] = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(4));
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = input.empty() ? 0 : pick(input.size() + 1);
      switch (pick(4)) {
        case 0:
          input.insert(at, alphabet[pick(std::size(alphabet))]);
          break;
        case 1:
          if (!input.empty() && at < input.size()) input.erase(at, 1 + pick(3));
          break;
        case 2: {  // splice in a piece of another seed
          const std::string& other = seeds[pick(seeds.size())].first;
          if (!other.empty()) {
            const std::size_t from = pick(other.size());
            input.insert(at, other.substr(from, 1 + pick(8)));
          }
          break;
        }
        default:
          if (!input.empty() && at < input.size()) input[at] = static_cast<char>(rng());
          break;
      }
    }
    SCOPED_TRACE("input: " + ::testing::PrintToString(input) + " base: " + base_text);
    std::optional<Url> base;
    if (!base_text.empty()) base = parse(base_text);
    const auto u = parse(input, base ? &*base : nullptr);
    if (!u) continue;
    ++parsed;
    const std::string& href = u->href();
    ASSERT_TRUE(std::all_of(href.begin(), href.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        << href;
    const auto again = parse(href);
    ASSERT_TRUE(again.has_value()) << href;
    ASSERT_EQ(again->href(), href);
    EXPECT_EQ(again->host_kind(), u->host_kind());
    EXPECT_EQ(again->host(), u->host());
    EXPECT_EQ(again->pathname(), u->pathname());
    EXPECT_EQ(again->search(), u->search());
    EXPECT_EQ(again->username(), u->username());
    EXPECT_EQ(again->password(), u->password());
  }
  // Enough of the mutants must still be URLs for the property to say something.
  EXPECT_GT(parsed, kRounds / 4);
}

}  // namespace
}  // namespace pellix::platform::url
