#pragma once
// The core's binary rule-set format (".srs"), the part of it our files use: the magic "SRS", a
// version byte, then a zlib stream holding an unsigned LEB128 count of rules and the rules. A
// plain rule is the byte 0x00, its items, the byte 0xFF and one invert byte. An item is a type
// byte and its value; the string-list items (domain keyword, domain regex, network, process
// names and paths, package names, Wi-Fi names) hold a varint count of strings, each a varint
// byte length and its bytes.
//
// The writer makes what the core reads; the reader reads back what the writer makes and tells
// apart a file that is broken from one that merely uses parts of the format it does not know
// (the domain matcher, address sets and logical rules of the rule sets the core's project
// publishes), so a checker can accept the latter.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::srs {

inline constexpr std::uint8_t kVersion = 1;

enum ItemType : std::uint8_t {
  kNetwork = 0x01,
  kDomainKeyword = 0x03,
  kDomainRegex = 0x04,
  kProcessName = 0x0B,
  kProcessPath = 0x0C,
  kPackageName = 0x0D,
  kWifiSsid = 0x0E,
  kWifiBssid = 0x0F,
};

struct Item {
  std::uint8_t type = kDomainRegex;
  std::vector<std::string> values;
  bool operator==(const Item&) const = default;
};

struct Rule {
  std::vector<Item> items;
  bool invert = false;
  bool operator==(const Rule&) const = default;
};

struct RuleSet {
  std::uint8_t version = kVersion;
  std::vector<Rule> rules;
  bool operator==(const RuleSet&) const = default;
};

struct ReadError {
  enum class Kind : std::uint8_t {
    malformed,    // not a rule set, or a damaged one
    unsupported,  // a well-formed header, then a rule or item type this reader does not know
  };
  Kind kind = Kind::malformed;
  std::string message;
};

// The file's bytes. Every item must be one of the string-list types above.
std::string write(const RuleSet& rule_set);

// Reads a whole file: the decompressed stream must end with the last rule. A stream that
// unpacks to more than `max_plain_bytes` is malformed, and inflating it stops there: a few
// compressed bytes can stand for gigabytes.
std::expected<RuleSet, ReadError> read(std::string_view bytes, std::size_t max_plain_bytes = SIZE_MAX);

// One rule of one domain-regex item, one pattern per suffix: the rule matches a name that is a
// suffix or ends in "." and a suffix.
RuleSet domain_suffix_rule_set(const std::vector<std::string>& suffixes);

// "(^|\.)" + the suffix with its dots escaped + "$", and back (nullopt for any other pattern).
std::string suffix_pattern(std::string_view suffix);
std::optional<std::string> suffix_of_pattern(std::string_view pattern);

}  // namespace pellix::srs
