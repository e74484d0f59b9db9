#include "route/rule_set.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <unordered_set>

#include "route/domain.h"
#include "srs/srs.h"

namespace pellix::core::route {
namespace {

// One rule of a rule set, compiled for matching names. Suffix patterns (all of our own file)
// become a hash set; any other pattern stays a regular expression.
struct CompiledRule {
  std::unordered_set<std::string> suffixes;
  std::vector<std::regex> patterns;
  std::vector<std::string> keywords;
  bool has_domain_items = false;
  bool invert = false;

  bool match(std::string_view domain) const {
    bool hit = false;
    if (has_domain_items) {
      hit = matches_suffix_set(suffixes, domain);
      for (std::size_t i = 0; !hit && i < keywords.size(); ++i)
        hit = domain.find(keywords[i]) != std::string_view::npos;
      for (std::size_t i = 0; !hit && i < patterns.size(); ++i) {
        hit = std::regex_search(domain.begin(), domain.end(), patterns[i]);
      }
    }
    return hit != invert;
  }
};

class RuleSetsImpl : public RuleSets {
 public:
  explicit RuleSetsImpl(std::map<std::string, std::vector<CompiledRule>, std::less<>> sets) : sets_(std::move(sets)) {}

  bool match_domain(std::string_view tag, std::string_view domain) const override {
    auto it = sets_.find(tag);
    if (it == sets_.end() || domain.empty()) return false;
    const std::string name = normalize_domain(domain);
    for (const CompiledRule& rule : it->second) {
      if (rule.match(name)) return true;
    }
    return false;
  }

  // Our rule sets hold names only; the reader refuses address sets, so none matches here.
  bool match_address(std::string_view, const asio::ip::address&) const override { return false; }

 private:
  std::map<std::string, std::vector<CompiledRule>, std::less<>> sets_;
};

std::expected<std::vector<CompiledRule>, std::string> compile(std::string_view bytes) {
  auto read = srs::read(bytes, std::size_t{256} << 20);
  if (!read) return std::unexpected(read.error().message);
  std::vector<CompiledRule> rules;
  for (const srs::Rule& rule : read->rules) {
    CompiledRule c;
    c.invert = rule.invert;
    for (const srs::Item& item : rule.items) {
      if (item.type == srs::kDomainRegex) {
        c.has_domain_items = true;
        for (const std::string& pattern : item.values) {
          if (std::optional<std::string> suffix = srs::suffix_of_pattern(pattern)) {
            c.suffixes.insert(normalize_domain(*suffix));
            continue;
          }
          try {
            c.patterns.emplace_back(pattern, std::regex::ECMAScript | std::regex::optimize);
          } catch (const std::regex_error&) {
            return std::unexpected("bad domain pattern \"" + pattern + "\"");
          }
        }
      } else if (item.type == srs::kDomainKeyword) {
        c.has_domain_items = true;
        for (const std::string& keyword : item.values) c.keywords.push_back(normalize_domain(keyword));
      }
      // Items about processes, Wi-Fi and networks say nothing about a destination's name.
    }
    rules.push_back(std::move(c));
  }
  return rules;
}

}  // namespace

std::expected<std::unique_ptr<RuleSets>, std::string> make_rule_sets(const std::vector<RuleSetBytes>& sets) {
  std::map<std::string, std::vector<CompiledRule>, std::less<>> compiled;
  for (const RuleSetBytes& set : sets) {
    auto rules = compile(set.bytes);
    if (!rules) return std::unexpected("rule-set \"" + set.tag + "\": " + rules.error());
    compiled[set.tag] = std::move(*rules);
  }
  return std::make_unique<RuleSetsImpl>(std::move(compiled));
}

std::expected<std::unique_ptr<RuleSets>, std::string> load_rule_sets(const std::vector<config::RuleSet>& sets) {
  std::map<std::string, std::vector<CompiledRule>, std::less<>> compiled;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const std::string at = "route.rule_set[" + std::to_string(i) + "].path";
    std::ifstream in(sets[i].path, std::ios::binary);
    if (!in) return std::unexpected(at + ": cannot read \"" + sets[i].path + "\": " + std::strerror(errno));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto rules = compile(bytes.str());
    if (!rules) return std::unexpected(at + ": \"" + sets[i].path + "\" is not a usable rule set: " + rules.error());
    compiled[sets[i].tag] = std::move(*rules);
  }
  return std::make_unique<RuleSetsImpl>(std::move(compiled));
}

}  // namespace pellix::core::route
