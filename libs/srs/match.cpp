#include "srs/match.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <map>
#include <unordered_set>
#include <vector>

namespace pellix::srs {
namespace {

// All of a file's patterns compile into one set with this bound on its program
// and its DFA cache; patterns that need more are refused at load, and a name
// whose match would need more (the cache exhausted) gets "unknown", never a
// guess.
constexpr std::int64_t kPatternMemory = 32 << 20;

enum class Tri : std::uint8_t { no, yes, unknown };

Tri tri_or(Tri a, Tri b) {
  if (a == Tri::yes || b == Tri::yes) return Tri::yes;
  return a == Tri::unknown || b == Tri::unknown ? Tri::unknown : Tri::no;
}
Tri tri_and(Tri a, Tri b) {
  if (a == Tri::no || b == Tri::no) return Tri::no;
  return a == Tri::unknown || b == Tri::unknown ? Tri::unknown : Tri::yes;
}
Tri tri_not(Tri a) {
  if (a == Tri::unknown) return a;
  return a == Tri::yes ? Tri::no : Tri::yes;
}
Tri tri(bool value) { return value ? Tri::yes : Tri::no; }

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

std::string lower_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// `name` or a name above it (after any of its dots) is in the set.
bool in_or_below(const NameSet& set, std::string_view name) {
  if (set.empty()) return false;
  for (;;) {
    if (set.contains(name)) return true;
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    name.remove_prefix(dot + 1);
  }
}

// A name above `name` (never `name` itself) is in the set.
bool strictly_below(const NameSet& set, std::string_view name) {
  const std::size_t dot = name.find('.');
  return dot != std::string_view::npos && in_or_below(set, name.substr(dot + 1));
}

// What one evaluation shares: the facts and, once some rule asks, which
// patterns the name hits.
struct Context {
  const Facts& facts;
  const RE2::Set* patterns;
  bool asked = false;
  bool failed = false;
  std::vector<int> hits;  // sorted

  Tri pattern_hit(const std::vector<int>& wanted) {
    if (!asked) {
      asked = true;
      RE2::Set::ErrorInfo info{};
      if (!patterns->Match(facts.domain, &hits, &info) && info.kind != RE2::Set::kNoError) failed = true;
      std::sort(hits.begin(), hits.end());
    }
    for (int index : wanted) {
      if (std::binary_search(hits.begin(), hits.end(), index)) return Tri::yes;
    }
    return failed ? Tri::unknown : Tri::no;
  }
};

std::array<std::uint8_t, 16> as_v4(const Address& a) {
  std::array<std::uint8_t, 16> out{};
  std::copy_n(a.bytes.begin() + 12, 4, out.begin());
  return out;
}

bool is_v4_mapped(const Address& a) {
  if (a.size != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (a.bytes[std::size_t(i)] != 0) return false;
  }
  return a.bytes[10] == 0xFF && a.bytes[11] == 0xFF;
}

struct CompiledItem {
  std::uint8_t type = 0;
  NameSet exact, name_or_below, below, ends_with;
  std::vector<std::string> keywords;
  std::vector<int> patterns;
  std::vector<AddressRange> ranges;  // sorted, disjoint
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ports;
  std::vector<std::string> strings;
  std::vector<std::uint16_t> numbers;

  bool in_ranges(const Address& a) const {
    Address probe = a;
    if (is_v4_mapped(a)) {
      probe.size = 4;
      probe.bytes = as_v4(a);
    }
    if (probe.size == 0) return false;
    // The last range starting at or before the address.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), probe, [](const Address& x, const AddressRange& r) {
      return x.size != r.size ? x.size < r.size : x.bytes < r.first;
    });
    if (it == ranges.begin()) return false;
    --it;
    return it->size == probe.size && probe.bytes <= it->last;
  }

  bool in_ports(std::uint16_t port) const {
    return std::any_of(ports.begin(), ports.end(), [&](const auto& r) { return r.first <= port && port <= r.second; });
  }

  Tri eval(Context& context) const {
    const Facts& f = context.facts;
    switch (type) {
      case kDomain:
      case kDomainKeyword:
      case kDomainRegex: {
        if (f.domain.empty()) return Tri::no;
        if (exact.contains(f.domain) || in_or_below(name_or_below, f.domain) || strictly_below(below, f.domain)) {
          return Tri::yes;
        }
        for (std::size_t i = 0; i < f.domain.size() && !ends_with.empty(); ++i) {
          if (ends_with.contains(f.domain.substr(i))) return Tri::yes;
        }
        for (const std::string& keyword : keywords) {
          if (f.domain.find(keyword) != std::string_view::npos) return Tri::yes;
        }
        return patterns.empty() ? Tri::no : context.pattern_hit(patterns);
      }
      case kIpCidr:
        return tri(in_ranges(f.address));
      case kSourceIpCidr:
        return f.source.size == 0 ? Tri::unknown : tri(in_ranges(f.source));
      case kPort:
      case kPortRange:
        return f.port ? tri(in_ports(*f.port)) : Tri::unknown;
      case kSourcePort:
      case kSourcePortRange:
        return f.source_port ? tri(in_ports(*f.source_port)) : Tri::unknown;
      case kNetwork:
        if (f.network.empty()) return Tri::unknown;
        return tri(std::find(strings.begin(), strings.end(), f.network) != strings.end());
      case kQueryType:
        if (!f.query_type) return Tri::unknown;
        return tri(std::find(numbers.begin(), numbers.end(), *f.query_type) != numbers.end());
      default:
        // Processes, packages, Wi-Fi, network types: nothing here can know them.
        return Tri::unknown;
    }
  }
};

// The item types that share a condition: a rule holds when each of its
// conditions does, and a condition when any of its items does.
int condition_of(std::uint8_t type) {
  switch (type) {
    case kDomain:
    case kDomainKeyword:
    case kDomainRegex:
    case kIpCidr:
      return 0x100;
    case kPort:
    case kPortRange:
      return 0x101;
    case kSourcePort:
    case kSourcePortRange:
      return 0x102;
    default:
      return type;
  }
}

struct CompiledRule {
  bool logical = false;
  bool any = false;
  bool invert = false;
  std::vector<std::vector<CompiledItem>> conditions;
  std::vector<CompiledRule> rules;

  Tri eval(Context& context) const {
    Tri result;
    if (logical) {
      result = any ? Tri::no : Tri::yes;
      for (const CompiledRule& rule : rules) {
        const Tri r = rule.eval(context);
        result = any ? tri_or(result, r) : tri_and(result, r);
        if (result == (any ? Tri::yes : Tri::no)) break;
      }
    } else if (conditions.empty()) {
      result = Tri::unknown;  // a rule without items says nothing
    } else {
      result = Tri::yes;
      for (const auto& condition : conditions) {
        Tri any_item = Tri::no;
        for (const CompiledItem& item : condition) {
          any_item = tri_or(any_item, item.eval(context));
          if (any_item == Tri::yes) break;
        }
        result = tri_and(result, any_item);
        if (result == Tri::no) break;
      }
    }
    return invert ? tri_not(result) : result;
  }
};

// "1000:2000", ":3000" (from 0), "4000:" (to 65535).
std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_port_range(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits, std::uint16_t empty) -> std::optional<std::uint16_t> {
    if (digits.empty()) return empty;
    if (digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return std::uint16_t(value);
  };
  auto from = number(text.substr(0, colon), 0);
  auto to = number(text.substr(colon + 1), 65535);
  if (!from || !to || *from > *to || text.size() == 1) return std::nullopt;  // ":" alone names no bound
  return std::pair{*from, *to};
}

std::vector<AddressRange> merged(std::vector<AddressRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const AddressRange& a, const AddressRange& b) {
    return a.size != b.size ? a.size < b.size : a.first < b.first;
  });
  std::vector<AddressRange> out;
  for (const AddressRange& r : ranges) {
    if (!out.empty() && out.back().size == r.size) {
      // Adjacent or overlapping: the next address after out.back().last is at
      // most r.first.
      std::array<std::uint8_t, 16> next = out.back().last;
      bool wrapped = true;
      for (std::size_t i = r.size; i-- > 0 && wrapped;) wrapped = ++next[i] == 0;
      if (!wrapped && r.first <= next) {
        out.back().last = std::max(out.back().last, r.last);
        continue;
      }
      if (wrapped) continue;  // the previous range reaches the family's last address
    }
    out.push_back(r);
  }
  return out;
}

class Compiler {
 public:
  Compiler() : patterns_(options(), RE2::UNANCHORED) {}

  std::expected<std::vector<CompiledRule>, std::string> rules(const std::vector<Rule>& rules) {
    std::vector<CompiledRule> out;
    out.reserve(rules.size());
    for (const Rule& rule : rules) {
      auto compiled = this->rule(rule);
      if (!compiled) return std::unexpected(compiled.error());
      out.push_back(std::move(*compiled));
    }
    return out;
  }

  std::expected<void, std::string> finish() {
    if (count_ > 0 && !patterns_.Compile()) return std::unexpected("the domain patterns need too much memory");
    return {};
  }

  RE2::Set& patterns() { return patterns_; }

 private:
  static RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(kPatternMemory);
    return o;
  }

  std::expected<CompiledRule, std::string> rule(const Rule& rule) {
    CompiledRule out;
    out.logical = rule.logical;
    out.any = rule.any;
    out.invert = rule.invert;
    if (rule.logical) {
      auto inner = rules(rule.rules);
      if (!inner) return std::unexpected(inner.error());
      out.rules = std::move(*inner);
      return out;
    }
    std::map<int, std::vector<CompiledItem>> conditions;
    for (const Item& item : rule.items) {
      auto compiled = this->item(item);
      if (!compiled) return std::unexpected(compiled.error());
      conditions[condition_of(item.type)].push_back(std::move(*compiled));
    }
    for (auto& [key, items] : conditions) out.conditions.push_back(std::move(items));
    return out;
  }

  std::expected<CompiledItem, std::string> item(const Item& item) {
    CompiledItem c;
    c.type = item.type;
    switch (item.type) {
      case kDomain:
        for (const DomainEntry& entry : item.domains) {
          switch (entry.kind) {
            case DomainEntry::Kind::exact:
              c.exact.insert(lower_name(entry.name));
              break;
            case DomainEntry::Kind::name_or_below:
              c.name_or_below.insert(lower_name(entry.name));
              break;
            case DomainEntry::Kind::ends_with:
              if (entry.name.starts_with('.') && entry.name.size() > 1) {
                c.below.insert(lower_name(entry.name.substr(1)));
              } else {
                c.ends_with.insert(lower_name(entry.name));
              }
              break;
          }
        }
        break;
      case kDomainKeyword:
        for (const std::string& keyword : item.values) c.keywords.push_back(lower_name(keyword));
        break;
      case kDomainRegex:
        for (const std::string& pattern : item.values) {
          // Our own file's suffix patterns need no regular expression.
          if (std::optional<std::string> suffix = suffix_of_pattern(pattern)) {
            c.name_or_below.insert(lower_name(*suffix));
            continue;
          }
          std::string error;
          const int index = patterns_.Add(pattern, &error);
          if (index < 0) return std::unexpected("bad domain pattern \"" + pattern + "\": " + error);
          c.patterns.push_back(index);
          ++count_;
        }
        break;
      case kIpCidr:
      case kSourceIpCidr:
        c.ranges = merged(item.ranges);
        break;
      case kPort:
      case kSourcePort:
        for (std::uint16_t port : item.numbers) c.ports.emplace_back(port, port);
        break;
      case kPortRange:
      case kSourcePortRange:
        for (const std::string& text : item.values) {
          auto range = parse_port_range(text);
          if (!range) return std::unexpected("bad port range \"" + text + "\"");
          c.ports.push_back(*range);
        }
        break;
      case kNetwork:
        c.strings = item.values;
        break;
      case kQueryType:
        c.numbers = item.numbers;
        break;
      default:
        break;
    }
    return c;
  }

  RE2::Set patterns_;
  std::size_t count_ = 0;
};

}  // namespace

struct Matcher::Impl {
  std::vector<CompiledRule> rules;
  std::unique_ptr<RE2::Set> patterns;
};

Matcher::Matcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;
Matcher::~Matcher() = default;

std::expected<Matcher, std::string> Matcher::compile(const RuleSet& rule_set) {
  auto compiler = std::make_unique<Compiler>();
  auto rules = compiler->rules(rule_set.rules);
  if (!rules) return std::unexpected(rules.error());
  if (auto done = compiler->finish(); !done) return std::unexpected(done.error());
  auto impl = std::make_unique<Impl>();
  impl->rules = std::move(*rules);
  // The set cannot be moved out of the compiler, so the compiler's is kept
  // whole.
  impl->patterns = std::make_unique<RE2::Set>(std::move(compiler->patterns()));
  return Matcher(std::move(impl));
}

bool Matcher::matches(const Facts& facts) const {
  if (facts.domain.size() > kMaxNameBytes) return false;
  Context context{facts, impl_->patterns.get()};
  for (const CompiledRule& rule : impl_->rules) {
    if (rule.eval(context) == Tri::yes) return true;
  }
  return false;
}

std::expected<Matcher, std::string> load(std::string_view bytes) {
  auto read = srs::read(bytes);
  if (!read) return std::unexpected(read.error().message);
  return Matcher::compile(*read);
}

}  // namespace pellix::srs
