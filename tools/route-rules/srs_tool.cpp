// pellix-srs: writes the domestic-domain rule set from the installation's domain list, and
// prints what a rule-set file holds.
//   pellix-srs write DOMAINS.json OUT.srs   one rule of suffix patterns from "domainSuffix"
//   pellix-srs print FILE.srs               each rule's items, one value a line
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "srs/srs.h"

namespace {

int usage() {
  std::cerr << "usage: pellix-srs write DOMAINS.json OUT.srs | pellix-srs print FILE.srs\n";
  return 2;
}

bool slurp(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int write_domains(const char* domains_path, const char* out_path) {
  std::string text;
  if (!slurp(domains_path, text)) {
    std::cerr << domains_path << ": cannot be read\n";
    return 1;
  }
  const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
  if (!root.is_object() || !root.contains("domainSuffix") || !root["domainSuffix"].is_array()) {
    std::cerr << domains_path << ": not {\"domainSuffix\": [...]}\n";
    return 1;
  }
  std::vector<std::string> suffixes;
  for (const auto& item : root["domainSuffix"]) {
    if (!item.is_string()) {
      std::cerr << domains_path << ": a suffix that is not a string\n";
      return 1;
    }
    suffixes.push_back(item.get<std::string>());
  }
  const std::string bytes = pellix::srs::write(pellix::srs::domain_suffix_rule_set(suffixes));
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.close();
  if (!out) {
    std::cerr << out_path << ": cannot be written\n";
    return 1;
  }
  std::cout << out_path << ": " << suffixes.size() << " suffixes, " << bytes.size() << " bytes\n";
  return 0;
}

void print_rule(const pellix::srs::Rule& rule, int depth) {
  const std::string indent(std::size_t(depth) * 2, ' ');
  if (rule.logical) {
    std::cout << indent << "logical " << (rule.any ? "or" : "and") << (rule.invert ? " (inverted)" : "") << "\n";
    for (const auto& inner : rule.rules) print_rule(inner, depth + 1);
    return;
  }
  std::cout << indent << "rule" << (rule.invert ? " (inverted)" : "") << "\n";
  for (const auto& item : rule.items) {
    const std::string head = indent + "  " + std::to_string(int(item.type)) + " ";
    for (const auto& value : item.values) std::cout << head << value << "\n";
    for (auto number : item.numbers) std::cout << head << number << "\n";
    for (const auto& range : item.ranges) {
      std::cout << head;
      for (const auto* end : {&range.first, &range.last}) {
        for (int i = 0; i < range.size; ++i) std::cout << (i ? (range.size == 4 ? "." : ":") : "") << int((*end)[i]);
        std::cout << (end == &range.first ? " - " : "\n");
      }
    }
    for (const auto& entry : item.domains) {
      const char* kind = entry.kind == pellix::srs::DomainEntry::Kind::exact           ? "exact "
                         : entry.kind == pellix::srs::DomainEntry::Kind::name_or_below ? "suffix "
                                                                                       : "ends with ";
      std::cout << head << kind << entry.name << "\n";
    }
    if (item.values.empty() && item.numbers.empty() && item.ranges.empty() && item.domains.empty()) {
      std::cout << head << "(set)\n";
    }
  }
}

int print(const char* path) {
  std::string bytes;
  if (!slurp(path, bytes)) {
    std::cerr << path << ": cannot be read\n";
    return 1;
  }
  auto rule_set = pellix::srs::read(bytes);
  if (!rule_set) {
    std::cerr << path << ": " << rule_set.error().message << "\n";
    return 1;
  }
  std::cout << "version " << int(rule_set->version) << ", " << rule_set->rules.size() << " rules\n";
  for (const auto& rule : rule_set->rules) print_rule(rule, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "write" && argc == 4) return write_domains(argv[2], argv[3]);
  if (command == "print" && argc == 3) return print(argv[2]);
  return usage();
}
