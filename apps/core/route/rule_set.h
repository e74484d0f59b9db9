#pragma once
// The route's rule sets (`route.rule_set`), loaded once at start from their
// binary files and shared by the route rules and the DNS rules. Reading and
// matching are libs/srs's (`srs::load`), the same code that decides whether the
// desktop installs a downloaded file.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "config/config.h"

namespace pellix::core::route {

// What is known when a rule set is asked; anything left empty is unknown, and a
// rule that needs an unknown fact does not match.
struct RuleSetQuery {
  std::string_view domain;  // lower case, no trailing dot; empty when there is none
  std::optional<asio::ip::address> address;
  std::optional<std::uint16_t> port;
  std::optional<Network> network;
  std::optional<asio::ip::address> source;
  std::optional<std::uint16_t> source_port;
};

class RuleSets {
 public:
  virtual ~RuleSets() = default;
  // Whether the named rule set matches. An unknown tag, and a domain longer
  // than 253 bytes, match nothing.
  virtual bool match(std::string_view tag, const RuleSetQuery& query) const = 0;
  // A name alone (a DNS question).
  bool match_domain(std::string_view tag, std::string_view domain) const {
    return match(tag, RuleSetQuery{.domain = domain});
  }
};

// Reads every rule set's file. The error names the key path and the reason
// (`route.rule_set[0].path: cannot read "/x/geosite-cn.srs": No such file or
// directory`).
std::expected<std::unique_ptr<RuleSets>, std::string> load_rule_sets(const std::vector<config::RuleSet>& sets);

// The same from files' bytes by tag (for tests and for callers that read the
// files themselves).
struct RuleSetBytes {
  std::string tag;
  std::string bytes;
};
std::expected<std::unique_ptr<RuleSets>, std::string> make_rule_sets(const std::vector<RuleSetBytes>& sets);

}  // namespace pellix::core::route
