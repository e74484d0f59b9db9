#include "route/domain.h"

namespace pellix::core::route {

std::string normalize_domain(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool matches_suffix_set(const std::unordered_set<std::string>& suffixes, std::string_view name) {
  if (suffixes.empty()) return false;
  std::string_view rest = name;
  while (!rest.empty()) {
    if (suffixes.contains(std::string(rest))) return true;
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return false;
}

}  // namespace pellix::core::route
