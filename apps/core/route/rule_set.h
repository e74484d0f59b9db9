#pragma once
// The route's rule sets (`route.rule_set`), loaded once at start from their binary files and
// shared by the route rules and the DNS rules.
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace pellix::core::route
