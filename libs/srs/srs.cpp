#include "srs/srs.h"

#include <zlib.h>

#include <stdexcept>

namespace pellix::srs {
namespace {

constexpr std::string_view kMagic = "SRS";
constexpr std::uint8_t kPlainRule = 0x00;
constexpr std::uint8_t kLogicalRule = 0x01;
constexpr std::uint8_t kFinal = 0xFF;
constexpr std::string_view kPatternHead = "(^|\\.)";
constexpr std::string_view kPatternTail = "$";

bool is_string_list(std::uint8_t type) {
  switch (type) {
    case kNetwork:
    case kDomainKeyword:
    case kDomainRegex:
    case kProcessName:
    case kProcessPath:
    case kPackageName:
    case kWifiSsid:
    case kWifiBssid:
      return true;
    default:
      return false;
  }
}

void put_varint(std::string& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(char(byte));
  } while (value != 0);
}

std::string deflate_all(const std::string& plain) {
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  const int code = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                             reinterpret_cast<const Bytef*>(plain.data()), plain.size(), Z_BEST_COMPRESSION);
  if (code != Z_OK) throw std::runtime_error("zlib compression failed");
  out.resize(size);
  return out;
}

std::unexpected<ReadError> malformed(std::string message) {
  return std::unexpected(ReadError{ReadError::Kind::malformed, std::move(message)});
}

// The whole zlib stream at the start of `in`, checksum verified, nothing after it, and at most
// `limit` bytes once inflated.
std::expected<std::string, ReadError> inflate_all(std::string_view in, std::size_t limit) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return malformed("zlib initialisation failed");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = uInt(in.size());
  std::string out;
  char buffer[64 * 1024];
  int code = Z_OK;
  while (code == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    code = inflate(&stream, Z_NO_FLUSH);
    const std::size_t got = sizeof buffer - stream.avail_out;
    if (got > limit - out.size()) {
      inflateEnd(&stream);
      return malformed("the rule set unpacks to more than " + std::to_string(limit) + " bytes");
    }
    out.append(buffer, got);
    if (code == Z_BUF_ERROR && stream.avail_in == 0) break;  // input ended inside the stream
  }
  const uInt left = stream.avail_in;
  inflateEnd(&stream);
  if (code != Z_STREAM_END) return malformed("damaged or truncated zlib stream");
  if (left != 0) return malformed("bytes after the zlib stream");
  return out;
}

class Cursor {
 public:
  explicit Cursor(std::string_view in) : in_(in) {}
  bool done() const { return at_ == in_.size(); }
  std::optional<std::uint8_t> byte() {
    if (at_ >= in_.size()) return std::nullopt;
    return std::uint8_t(in_[at_++]);
  }
  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      auto b = byte();
      if (!b) return std::nullopt;
      if (shift == 63 && *b > 1) return std::nullopt;  // beyond 64 bits
      value |= std::uint64_t(*b & 0x7F) << shift;
      if ((*b & 0x80) == 0) return value;
    }
    return std::nullopt;
  }
  std::optional<std::string> string() {
    auto length = varint();
    if (!length || *length > in_.size() - at_) return std::nullopt;
    std::string value(in_.substr(at_, *length));
    at_ += *length;
    return value;
  }
  std::size_t left() const { return in_.size() - at_; }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
};

std::expected<Rule, ReadError> read_rule(Cursor& in) {
  auto kind = in.byte();
  if (!kind) return malformed("a rule is cut short");
  if (*kind == kLogicalRule) return std::unexpected(ReadError{ReadError::Kind::unsupported, "logical rule"});
  if (*kind != kPlainRule) return malformed("unknown rule type " + std::to_string(*kind));
  Rule rule;
  for (;;) {
    auto type = in.byte();
    if (!type) return malformed("a rule is cut short");
    if (*type == kFinal) {
      auto invert = in.byte();
      if (!invert || *invert > 1) return malformed("bad invert byte");
      rule.invert = *invert == 1;
      return rule;
    }
    if (!is_string_list(*type)) {
      return std::unexpected(ReadError{ReadError::Kind::unsupported, "item type " + std::to_string(*type)});
    }
    Item item{*type, {}};
    auto count = in.varint();
    // Each string takes at least its length byte, so a larger count cannot be genuine.
    if (!count || *count > in.left()) return malformed("an item is cut short");
    item.values.reserve(*count);
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto value = in.string();
      if (!value) return malformed("an item is cut short");
      item.values.push_back(std::move(*value));
    }
    rule.items.push_back(std::move(item));
  }
}

}  // namespace

std::string write(const RuleSet& rule_set) {
  std::string plain;
  put_varint(plain, rule_set.rules.size());
  for (const Rule& rule : rule_set.rules) {
    plain.push_back(char(kPlainRule));
    for (const Item& item : rule.items) {
      if (!is_string_list(item.type)) throw std::invalid_argument("not a string-list item type");
      plain.push_back(char(item.type));
      put_varint(plain, item.values.size());
      for (const std::string& value : item.values) {
        put_varint(plain, value.size());
        plain += value;
      }
    }
    plain.push_back(char(kFinal));
    plain.push_back(rule.invert ? 1 : 0);
  }
  std::string out(kMagic);
  out.push_back(char(rule_set.version));
  out += deflate_all(plain);
  return out;
}

std::expected<RuleSet, ReadError> read(std::string_view bytes, std::size_t max_plain_bytes) {
  if (bytes.size() < kMagic.size() + 1 || !bytes.starts_with(kMagic)) return malformed("not a rule-set file");
  RuleSet rule_set;
  rule_set.version = std::uint8_t(bytes[kMagic.size()]);
  if (rule_set.version == 0) return malformed("version 0");
  auto plain = inflate_all(bytes.substr(kMagic.size() + 1), max_plain_bytes);
  if (!plain) return std::unexpected(plain.error());
  Cursor in(*plain);
  auto count = in.varint();
  // Each rule takes at least three bytes.
  if (!count || *count > in.left()) return malformed("bad rule count");
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto rule = read_rule(in);
    if (!rule) return std::unexpected(rule.error());
    rule_set.rules.push_back(std::move(*rule));
  }
  if (!in.done()) return malformed("bytes after the last rule");
  return rule_set;
}

std::string suffix_pattern(std::string_view suffix) {
  std::string pattern(kPatternHead);
  for (char c : suffix) {
    if (c == '.') pattern += '\\';
    pattern += c;
  }
  pattern += kPatternTail;
  return pattern;
}

std::optional<std::string> suffix_of_pattern(std::string_view pattern) {
  if (!pattern.starts_with(kPatternHead) || !pattern.ends_with(kPatternTail)) return std::nullopt;
  pattern = pattern.substr(kPatternHead.size(), pattern.size() - kPatternHead.size() - kPatternTail.size());
  std::string suffix;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size() && pattern[i + 1] == '.') {
      suffix += '.';
      ++i;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      suffix += c;
    } else {
      return std::nullopt;
    }
  }
  if (suffix.empty()) return std::nullopt;
  return suffix;
}

RuleSet domain_suffix_rule_set(const std::vector<std::string>& suffixes) {
  Item item{kDomainRegex, {}};
  for (const std::string& suffix : suffixes) item.values.push_back(suffix_pattern(suffix));
  return RuleSet{kVersion, {Rule{{std::move(item)}, false}}};
}

}  // namespace pellix::srs
