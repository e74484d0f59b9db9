#include "route/rule_set.h"

#include <map>

#include "common/file.h"
#include "common/text.h"
#include "route/domain.h"
#include "srs/match.h"

namespace pellix::core::route {
namespace {

// As much as the rule updater downloads for one file.
constexpr std::size_t kMaxRuleSetFileBytes = 64u << 20;

srs::Address to_srs(const std::optional<asio::ip::address>& address) {
  srs::Address out;
  if (!address) return out;
  if (address->is_v4()) {
    const auto bytes = address->to_v4().to_bytes();
    out.size = 4;
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  } else {
    const auto bytes = address->to_v6().to_bytes();
    out.size = 16;
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  }
  return out;
}

class RuleSetsImpl : public RuleSets {
 public:
  explicit RuleSetsImpl(std::map<std::string, srs::Matcher, std::less<>> sets) : sets_(std::move(sets)) {}

  bool match(std::string_view tag, const RuleSetQuery& query) const override {
    auto it = sets_.find(tag);
    if (it == sets_.end() || query.domain.size() > srs::kMaxNameBytes) return false;
    const std::string name = normalize_domain(query.domain);
    srs::Facts facts;
    facts.domain = name;
    facts.address = to_srs(query.address);
    facts.port = query.port;
    if (query.network) facts.network = *query.network == Network::tcp ? "tcp" : "udp";
    facts.source = to_srs(query.source);
    facts.source_port = query.source_port;
    return it->second.matches(facts);
  }

 private:
  std::map<std::string, srs::Matcher, std::less<>> sets_;
};

}  // namespace

std::expected<std::unique_ptr<RuleSets>, std::string> make_rule_sets(const std::vector<RuleSetBytes>& sets) {
  std::map<std::string, srs::Matcher, std::less<>> compiled;
  for (const RuleSetBytes& set : sets) {
    auto matcher = srs::load(set.bytes);
    if (!matcher) return std::unexpected("rule-set \"" + set.tag + "\": " + matcher.error());
    compiled.insert_or_assign(set.tag, std::move(*matcher));
  }
  return std::make_unique<RuleSetsImpl>(std::move(compiled));
}

std::expected<std::unique_ptr<RuleSets>, std::string> load_rule_sets(const std::vector<config::RuleSet>& sets) {
  std::map<std::string, srs::Matcher, std::less<>> compiled;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const std::string at = "route.rule_set[" + std::to_string(i) + "].path";
    // The path is the configuration's text: escaped, it keeps the reason on one line.
    const std::string shown = "\"" + escape_controls(sets[i].path) + "\"";
    auto bytes = read_regular_file(sets[i].path, kMaxRuleSetFileBytes);
    if (!bytes) return std::unexpected(at + ": cannot read " + shown + ": " + bytes.error());
    auto matcher = srs::load(*bytes);
    if (!matcher) return std::unexpected(at + ": " + shown + " is not a usable rule set: " + matcher.error());
    compiled.insert_or_assign(sets[i].tag, std::move(*matcher));
  }
  return std::make_unique<RuleSetsImpl>(std::move(compiled));
}

}  // namespace pellix::core::route
