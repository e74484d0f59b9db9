#include "srs/srs.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

namespace pellix::srs {
namespace {

constexpr std::string_view kMagic = "SRS";
constexpr std::uint8_t kPlainRule = 0x00;
constexpr std::uint8_t kLogicalRule = 0x01;
constexpr std::uint8_t kFinal = 0xFF;
constexpr std::string_view kPatternHead = "(^|\\.)";
constexpr std::string_view kPatternTail = "$";
// The domain matcher's trie holds each name reversed; a key ending in one of
// these labels is a suffix entry rather than an exact name.
constexpr char kEndsWithLabel = '\r';
constexpr char kNameOrBelowLabel = '\n';
// A reversed name of at most 253 bytes and its marker.
constexpr std::size_t kMaxKeyBytes = 254;

enum class Shape : std::uint8_t { strings, numbers16, numbers8, flag, address_set, domain_matcher, unknown };

Shape shape_of(std::uint8_t type) {
  switch (type) {
    case kNetwork:
    case kDomainKeyword:
    case kDomainRegex:
    case kSourcePortRange:
    case kPortRange:
    case kProcessName:
    case kProcessPath:
    case kPackageName:
    case kWifiSsid:
    case kWifiBssid:
    case kProcessPathRegex:
      return Shape::strings;
    case kQueryType:
    case kSourcePort:
    case kPort:
      return Shape::numbers16;
    case kNetworkType:
      return Shape::numbers8;
    case kNetworkIsExpensive:
    case kNetworkIsConstrained:
      return Shape::flag;
    case kSourceIpCidr:
    case kIpCidr:
      return Shape::address_set;
    case kDomain:
      return Shape::domain_matcher;
    default:
      return Shape::unknown;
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

void put_u64(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(char((value >> shift) & 0xFF));
}

std::string deflate_all(const std::string& plain) {
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  const int code = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                             plain.size(), Z_BEST_COMPRESSION);
  if (code != Z_OK) throw std::runtime_error("zlib compression failed");
  out.resize(size);
  return out;
}

std::string reversed(std::string_view text) { return std::string(text.rbegin(), text.rend()); }

// The domain matcher's trie in level order: for each node its child labels
// (ascending), a 0 bit each, then a 1 bit; a leaf bit per node that ends a key.
// Bits fill 64-bit words from the low end.
void put_domain_matcher(std::string& out, const std::vector<DomainEntry>& entries) {
  struct Node {
    std::map<char, std::unique_ptr<Node>> children;
    bool leaf = false;
  };
  Node root;
  for (const DomainEntry& entry : entries) {
    std::string key = reversed(entry.name);
    if (entry.kind == DomainEntry::Kind::ends_with) key += kEndsWithLabel;
    if (entry.kind == DomainEntry::Kind::name_or_below) key += kNameOrBelowLabel;
    Node* at = &root;
    for (char c : key) {
      auto& child = at->children[c];
      if (!child) child = std::make_unique<Node>();
      at = child.get();
    }
    at->leaf = true;
  }
  std::vector<std::uint64_t> leaves, bitmap;
  std::string labels;
  auto set_bit = [](std::vector<std::uint64_t>& words, std::size_t bit, bool value) {
    if (words.size() <= bit / 64) words.resize(bit / 64 + 1, 0);
    if (value) words[bit / 64] |= std::uint64_t{1} << (bit % 64);
  };
  std::vector<const Node*> queue = {&root};
  std::size_t bit = 0;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    set_bit(leaves, i, queue[i]->leaf);
    for (const auto& [label, child] : queue[i]->children) {
      labels.push_back(label);
      set_bit(bitmap, bit++, false);
      queue.push_back(child.get());
    }
    set_bit(bitmap, bit++, true);
  }
  out.push_back(0);
  for (const auto* words : {&leaves, &bitmap}) {
    put_varint(out, words->size());
    for (std::uint64_t word : *words) put_u64(out, word);
  }
  put_varint(out, labels.size());
  out += labels;
}

void put_item(std::string& out, const Item& item) {
  out.push_back(char(item.type));
  switch (shape_of(item.type)) {
    case Shape::strings:
      put_varint(out, item.values.size());
      for (const std::string& value : item.values) {
        put_varint(out, value.size());
        out += value;
      }
      return;
    case Shape::numbers16:
      put_varint(out, item.numbers.size());
      for (std::uint16_t n : item.numbers) {
        out.push_back(char(n >> 8));
        out.push_back(char(n & 0xFF));
      }
      return;
    case Shape::numbers8:
      put_varint(out, item.numbers.size());
      for (std::uint16_t n : item.numbers) out.push_back(char(n & 0xFF));
      return;
    case Shape::flag:
      return;
    case Shape::address_set:
      out.push_back(0);
      put_u64(out, item.ranges.size());
      for (const AddressRange& r : item.ranges) {
        for (const auto* end : {&r.first, &r.last}) {
          put_varint(out, r.size);
          out.append(reinterpret_cast<const char*>(end->data()), r.size);
        }
      }
      return;
    case Shape::domain_matcher:
      put_domain_matcher(out, item.domains);
      return;
    case Shape::unknown:
      break;
  }
  throw std::invalid_argument("an item type the writer does not know");
}

void put_rule(std::string& out, const Rule& rule) {
  if (rule.logical) {
    out.push_back(char(kLogicalRule));
    out.push_back(rule.any ? 1 : 0);
    put_varint(out, rule.rules.size());
    for (const Rule& r : rule.rules) put_rule(out, r);
  } else {
    out.push_back(char(kPlainRule));
    for (const Item& item : rule.items) put_item(out, item);
    out.push_back(char(kFinal));
  }
  out.push_back(rule.invert ? 1 : 0);
}

std::unexpected<ReadError> malformed(std::string message) {
  return std::unexpected(ReadError{ReadError::Kind::malformed, std::move(message)});
}
std::unexpected<ReadError> unsupported(std::string message) {
  return std::unexpected(ReadError{ReadError::Kind::unsupported, std::move(message)});
}

// The whole zlib stream at the start of `in`, checksum verified, nothing after
// it, and at most `limit` bytes once inflated.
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
  std::size_t left() const { return in_.size() - at_; }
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
  std::optional<std::uint64_t> u64() {
    if (left() < 8) return std::nullopt;
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | std::uint8_t(in_[at_++]);
    return value;
  }
  std::optional<std::string_view> bytes(std::uint64_t length) {
    if (length > left()) return std::nullopt;
    std::string_view out = in_.substr(at_, length);
    at_ += length;
    return out;
  }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
};

// One file's reading: the cursor and what is left of each limit.
class Reader {
 public:
  Reader(std::string_view plain, const Limits& limits) : in_(plain), limits_(limits) {}

  std::expected<RuleSet, ReadError> rule_set(std::uint8_t version) {
    RuleSet out;
    out.version = version;
    auto count = in_.varint();
    if (!count) return malformed("bad rule count");
    if (auto fits = take_rules(*count); !fits) return std::unexpected(fits.error());
    out.rules.reserve(std::size_t(*count));
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto rule = read_rule(0);
      if (!rule) return std::unexpected(rule.error());
      out.rules.push_back(std::move(*rule));
    }
    if (!in_.done()) return malformed("bytes after the last rule");
    return out;
  }

 private:
  using Status = std::expected<void, ReadError>;

  // Each rule takes at least three bytes, so a count beyond the input cannot be
  // genuine.
  Status take_rules(std::uint64_t count) {
    if (count > in_.left() / 3) return malformed("a rule count runs past the end");
    if (count > limits_.rules - rules_) {
      return malformed("more than " + std::to_string(limits_.rules) + " rules");
    }
    rules_ += std::size_t(count);
    return {};
  }
  // `count` values of at least `min_bytes` each input bytes, and `bytes` more
  // of the value budget.
  Status take_values(std::uint64_t count, std::size_t min_bytes) {
    if (min_bytes > 0 && count > in_.left() / min_bytes) return malformed("an item is cut short");
    if (count > limits_.values - values_) {
      return malformed("more than " + std::to_string(limits_.values) + " values");
    }
    values_ += std::size_t(count);
    return {};
  }
  Status take_bytes(std::size_t bytes) {
    if (bytes > limits_.value_bytes - value_bytes_) {
      return malformed("values of more than " + std::to_string(limits_.value_bytes) + " bytes");
    }
    value_bytes_ += bytes;
    return {};
  }

  std::expected<Rule, ReadError> read_rule(std::size_t depth) {
    auto kind = in_.byte();
    if (!kind) return malformed("a rule is cut short");
    Rule rule;
    if (*kind == kLogicalRule) {
      if (depth >= limits_.depth) {
        return malformed("logical rules nested more than " + std::to_string(limits_.depth) + " deep");
      }
      rule.logical = true;
      auto mode = in_.byte();
      if (!mode || *mode > 1) return malformed("bad logical mode");
      rule.any = *mode == 1;
      auto count = in_.varint();
      if (!count) return malformed("a rule is cut short");
      // An empty "all" would match everything; neither form means anything.
      if (*count == 0) return malformed("a logical rule without rules");
      if (auto fits = take_rules(*count); !fits) return std::unexpected(fits.error());
      rule.rules.reserve(std::size_t(*count));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto inner = read_rule(depth + 1);
        if (!inner) return std::unexpected(inner.error());
        rule.rules.push_back(std::move(*inner));
      }
    } else if (*kind == kPlainRule) {
      for (;;) {
        auto type = in_.byte();
        if (!type) return malformed("a rule is cut short");
        if (*type == kFinal) break;
        if (++items_ > limits_.items) return malformed("more than " + std::to_string(limits_.items) + " items");
        auto item = read_item(*type);
        if (!item) return std::unexpected(item.error());
        rule.items.push_back(std::move(*item));
      }
    } else {
      return malformed("unknown rule type " + std::to_string(*kind));
    }
    auto invert = in_.byte();
    if (!invert || *invert > 1) return malformed("bad invert byte");
    rule.invert = *invert == 1;
    return rule;
  }

  std::expected<Item, ReadError> read_item(std::uint8_t type) {
    Item item{.type = type};
    switch (shape_of(type)) {
      case Shape::strings: {
        auto count = in_.varint();
        if (!count) return malformed("an item is cut short");
        if (auto fits = take_values(*count, 1); !fits) return std::unexpected(fits.error());
        const bool pattern = type == kDomainRegex || type == kProcessPathRegex;
        if (pattern) {
          if (*count > limits_.patterns - patterns_) {
            return malformed("more than " + std::to_string(limits_.patterns) + " patterns");
          }
          patterns_ += std::size_t(*count);
        }
        item.values.reserve(std::size_t(*count));
        for (std::uint64_t i = 0; i < *count; ++i) {
          auto length = in_.varint();
          if (!length) return malformed("an item is cut short");
          const std::size_t bound = pattern ? limits_.pattern_bytes : limits_.string_bytes;
          if (*length > bound) {
            return malformed(std::string(pattern ? "a pattern" : "a string") + " longer than " + std::to_string(bound) +
                             " bytes");
          }
          auto value = in_.bytes(*length);
          if (!value) return malformed("an item is cut short");
          if (auto fits = take_bytes(value->size()); !fits) return std::unexpected(fits.error());
          item.values.emplace_back(*value);
        }
        return item;
      }
      case Shape::numbers16:
      case Shape::numbers8: {
        const std::size_t width = shape_of(type) == Shape::numbers16 ? 2 : 1;
        auto count = in_.varint();
        if (!count) return malformed("an item is cut short");
        if (auto fits = take_values(*count, width); !fits) return std::unexpected(fits.error());
        item.numbers.reserve(std::size_t(*count));
        for (std::uint64_t i = 0; i < *count; ++i) {
          auto high = in_.byte();
          if (!high) return malformed("an item is cut short");
          std::uint16_t n = *high;
          if (width == 2) n = std::uint16_t((n << 8) | *in_.byte());
          item.numbers.push_back(n);
        }
        return item;
      }
      case Shape::flag:
        return item;
      case Shape::address_set: {
        auto version = in_.byte();
        if (!version || *version != 0) return malformed("bad address set version");
        auto count = in_.u64();
        // Each range takes at least ten bytes (two lengths and two IPv4
        // addresses).
        if (!count) return malformed("an item is cut short");
        if (auto fits = take_values(*count, 10); !fits) return std::unexpected(fits.error());
        if (auto fits = take_bytes(std::size_t(*count) * sizeof(AddressRange)); !fits)
          return std::unexpected(fits.error());
        item.ranges.reserve(std::size_t(*count));
        for (std::uint64_t i = 0; i < *count; ++i) {
          AddressRange range;
          for (auto* end : {&range.first, &range.last}) {
            auto length = in_.varint();
            if (!length || (*length != 4 && *length != 16)) return malformed("bad address length");
            auto bytes = in_.bytes(*length);
            if (!bytes) return malformed("an item is cut short");
            if (end == &range.first) range.size = std::uint8_t(*length);
            if (range.size != *length) return malformed("an address range mixes IPv4 and IPv6");
            std::copy(bytes->begin(), bytes->end(), end->begin());
          }
          if (range.last < range.first) return malformed("an address range ends before it starts");
          item.ranges.push_back(range);
        }
        return item;
      }
      case Shape::domain_matcher: {
        auto domains = read_domain_matcher();
        if (!domains) return std::unexpected(domains.error());
        item.domains = std::move(*domains);
        return item;
      }
      case Shape::unknown:
        break;
    }
    if (type == kAdGuardDomain) return unsupported("AdGuard domain items are not supported");
    return unsupported("item type " + std::to_string(type) + " is not supported");
  }

  std::expected<std::vector<std::uint64_t>, ReadError> words() {
    auto count = in_.varint();
    if (!count) return malformed("a domain matcher is cut short");
    if (*count > in_.left() / 8) return malformed("a domain matcher is cut short");
    if (auto fits = take_bytes(std::size_t(*count) * 8); !fits) return std::unexpected(fits.error());
    std::vector<std::uint64_t> out;
    out.reserve(std::size_t(*count));
    for (std::uint64_t i = 0; i < *count; ++i) out.push_back(*in_.u64());
    return out;
  }

  // The trie's keys, each checked to be a reversed name of at most 253 bytes
  // with at most one marker, at its end. Every node but the root is some node's
  // child, so the labels give the node count; a bitmap that runs out before
  // naming them all, or names a parent that no earlier node has made, is
  // damaged.
  std::expected<std::vector<DomainEntry>, ReadError> read_domain_matcher() {
    auto version = in_.byte();
    if (!version || *version != 0) return malformed("bad domain matcher version");
    auto leaves = words();
    if (!leaves) return std::unexpected(leaves.error());
    auto bitmap = words();
    if (!bitmap) return std::unexpected(bitmap.error());
    auto label_count = in_.varint();
    if (!label_count) return malformed("a domain matcher is cut short");
    auto labels = in_.bytes(*label_count);
    if (!labels) return malformed("a domain matcher is cut short");
    // Each label is a node of the trie while it is read.
    if (labels->size() > limits_.trie_labels - labels_) {
      return malformed("domain matchers of more than " + std::to_string(limits_.trie_labels) + " labels");
    }
    labels_ += labels->size();
    if (auto fits = take_bytes(labels->size()); !fits) return std::unexpected(fits.error());

    auto bit = [](const std::vector<std::uint64_t>& w, std::size_t i) {
      return i / 64 < w.size() && ((w[i / 64] >> (i % 64)) & 1) != 0;
    };
    const std::size_t nodes = labels->size() + 1;
    struct Node {
      std::uint32_t parent = 0;
      std::uint16_t depth = 0;
      char label = 0;
    };
    std::vector<Node> tree(1);
    tree.reserve(nodes);
    std::size_t node = 0;
    const std::size_t bits = bitmap->size() * 64;
    for (std::size_t i = 0; node < nodes; ++i) {
      if (i >= bits) return malformed("a domain matcher's trie is cut short");
      if (bit(*bitmap, i)) {
        ++node;
        continue;
      }
      if (node >= tree.size() || tree.size() >= nodes) return malformed("a domain matcher's trie is damaged");
      const Node& parent = tree[node];
      if (parent.label == kEndsWithLabel || parent.label == kNameOrBelowLabel) {
        return malformed("a domain matcher's marker is not at the end of its name");
      }
      if (parent.depth + 1u > kMaxKeyBytes) return malformed("a domain matcher's name is longer than 253 bytes");
      tree.push_back(Node{std::uint32_t(node), std::uint16_t(parent.depth + 1), (*labels)[tree.size() - 1]});
    }
    if (tree.size() != nodes) return malformed("a domain matcher's trie is damaged");

    std::vector<DomainEntry> out;
    for (std::size_t n = 1; n < tree.size(); ++n) {
      const char label = tree[n].label;
      const bool marker = label == kEndsWithLabel || label == kNameOrBelowLabel;
      if (!marker && !bit(*leaves, n)) continue;
      if (auto fits = take_values(1, 0); !fits) return std::unexpected(fits.error());
      if (auto fits = take_bytes(tree[n].depth); !fits) return std::unexpected(fits.error());
      std::string name;
      std::size_t at = marker ? tree[n].parent : n;
      for (; at != 0; at = tree[at].parent) name.push_back(tree[at].label);  // reversed back
      DomainEntry entry{DomainEntry::Kind::exact, std::move(name)};
      if (label == kEndsWithLabel) entry.kind = DomainEntry::Kind::ends_with;
      if (label == kNameOrBelowLabel) entry.kind = DomainEntry::Kind::name_or_below;
      out.push_back(std::move(entry));
    }
    return out;
  }

  Cursor in_;
  const Limits& limits_;
  std::size_t rules_ = 0, items_ = 0, values_ = 0, value_bytes_ = 0, patterns_ = 0, labels_ = 0;
};

}  // namespace

std::string write(const RuleSet& rule_set) {
  std::string plain;
  put_varint(plain, rule_set.rules.size());
  for (const Rule& rule : rule_set.rules) put_rule(plain, rule);
  std::string out(kMagic);
  out.push_back(char(rule_set.version));
  out += deflate_all(plain);
  return out;
}

std::expected<RuleSet, ReadError> read(std::string_view bytes, const Limits& limits) {
  if (bytes.size() < kMagic.size() + 1 || !bytes.starts_with(kMagic)) return malformed("not a rule-set file");
  const auto version = std::uint8_t(bytes[kMagic.size()]);
  if (version == 0) return malformed("version 0");
  auto plain = inflate_all(bytes.substr(kMagic.size() + 1), limits.plain_bytes);
  if (!plain) return std::unexpected(plain.error());
  return Reader(*plain, limits).rule_set(version);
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
  return RuleSet{kVersion, {Rule{.items = {std::move(item)}}}};
}

}  // namespace pellix::srs
