#pragma once
// Name matching shared by the route rules and the rule sets.
#include <string>
#include <string_view>
#include <unordered_set>

namespace pellix::core::route {

// The longest name any rule matches: a DNS name's text form without its final dot. Longer ones
// are refused before a matcher sees them.
inline constexpr std::size_t kMaxNameBytes = 253;

// Lower case, without a trailing dot: the form every name is compared in.
std::string normalize_domain(std::string_view name);

// Whether `name` (normalized) equals a suffix of the set or lies below one ("a.b.cn" under "cn").
bool matches_suffix_set(const std::unordered_set<std::string>& suffixes, std::string_view name);

}  // namespace pellix::core::route
