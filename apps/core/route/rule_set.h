#pragma once
// The route's rule sets (`route.rule_set`), loaded once at start from their binary files and
// shared by the route rules and the DNS rules.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace pellix::core::route {

class RuleSets {
 public:
  virtual ~RuleSets() = default;
  // Whether the named rule set matches this domain (lower case, no trailing dot). An unknown
  // tag matches nothing.
  virtual bool match_domain(std::string_view tag, std::string_view domain) const = 0;
  // Whether it matches this address (rule sets with network items).
  virtual bool match_address(std::string_view tag, const asio::ip::address& address) const = 0;
};

// Reads every rule set's file. The error names the key path and the reason
// (`route.rule_set[0].path: cannot read "/x/geosite-cn.srs": No such file or directory`).
std::expected<std::unique_ptr<RuleSets>, std::string> load_rule_sets(const std::vector<config::RuleSet>& sets);

// The same from files' bytes by tag (for tests and for callers that read the files themselves).
struct RuleSetBytes {
  std::string tag;
  std::string bytes;
};
std::expected<std::unique_ptr<RuleSets>, std::string> make_rule_sets(const std::vector<RuleSetBytes>& sets);

}  // namespace pellix::core::route
