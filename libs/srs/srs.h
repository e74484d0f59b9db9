#pragma once
// The core's binary rule-set format (".srs"): the magic "SRS", a version byte,
// then a zlib stream holding an unsigned LEB128 count of rules and the rules.
//  - A plain rule is the byte 0x00, its items, the byte 0xFF and one invert
//  byte.
//  - A logical rule is the byte 0x01, a mode byte (0 all, 1 any), a varint
//  count of rules, those
//    rules (plain or logical) and one invert byte.
//  - An item is a type byte and its value: a list of strings (each a varint
//  byte length and its
//    bytes) after a varint count; a list of 16-bit numbers (big-endian) or of
//    single bytes after a varint count; nothing (the flag items); an address
//    set (a version byte 0, a big-endian 64-bit count, then each range's first
//    and last address, each a varint length and 4 or 16 bytes); or a domain
//    matcher (a version byte 0, then a trie of reversed names as three
//    varint-counted arrays: the leaf bits and the label bits as big-endian
//    64-bit words, and the label bytes).
//
// The reader is the one judge of a file for both programs that read rule sets:
// the desktop's updater installs a download only when `load` (match.h) takes
// it, and the core starts only on files `load` takes. It bounds what a file may
// make it hold (rules, items, values and their bytes, nesting), not only the
// file's size: a few kilobytes of zlib can claim billions of entries or
// gigabytes of text.
#include <array>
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
  kQueryType = 0x00,             // 16-bit numbers
  kNetwork = 0x01,               // strings: "tcp", "udp"
  kDomain = 0x02,                // domain matcher: exact names and suffixes
  kDomainKeyword = 0x03,         // strings
  kDomainRegex = 0x04,           // strings
  kSourceIpCidr = 0x05,          // address set
  kIpCidr = 0x06,                // address set
  kSourcePort = 0x07,            // 16-bit numbers
  kSourcePortRange = 0x08,       // strings "1000:2000", ":3000", "4000:"
  kPort = 0x09,                  // 16-bit numbers
  kPortRange = 0x0A,             // strings as above
  kProcessName = 0x0B,           // strings
  kProcessPath = 0x0C,           // strings
  kPackageName = 0x0D,           // strings
  kWifiSsid = 0x0E,              // strings
  kWifiBssid = 0x0F,             // strings
  kAdGuardDomain = 0x10,         // AdGuard filter matcher: not read (refused as unsupported)
  kProcessPathRegex = 0x11,      // strings
  kNetworkType = 0x12,           // bytes
  kNetworkIsExpensive = 0x13,    // flag
  kNetworkIsConstrained = 0x14,  // flag
};

// One range of an address set, both ends of the same family (size 4 or 16),
// first <= last.
struct AddressRange {
  std::uint8_t size = 4;
  std::array<std::uint8_t, 16> first{};
  std::array<std::uint8_t, 16> last{};
  bool operator==(const AddressRange&) const = default;
};

// One entry of a domain matcher, in its written (not reversed) form.
struct DomainEntry {
  enum class Kind : std::uint8_t {
    exact,          // the name itself
    name_or_below,  // the name and every name below it ("cn": "cn", "a.cn")
    ends_with,      // any name ending in these bytes (".cn": "a.cn" but not "cn")
  };
  Kind kind = Kind::exact;
  std::string name;
  bool operator==(const DomainEntry&) const = default;
};

struct Item {
  std::uint8_t type = kDomainRegex;
  std::vector<std::string> values;     // the string-list items
  std::vector<std::uint16_t> numbers;  // query types, ports, network types
  std::vector<AddressRange> ranges;    // the address sets
  std::vector<DomainEntry> domains;    // the domain matcher
  bool operator==(const Item&) const = default;
};

struct Rule {
  bool logical = false;
  std::vector<Item> items;  // a plain rule's
  bool any = false;         // a logical rule's mode: any of its rules (or) instead of
                            // all (and)
  std::vector<Rule> rules;  // a logical rule's
  bool invert = false;
  bool operator==(const Rule&) const = default;
};

struct RuleSet {
  std::uint8_t version = kVersion;
  std::vector<Rule> rules;
  bool operator==(const RuleSet&) const = default;
};

// What one file may make the reader hold. The defaults sit far above the
// published sets (a country's domain set is a few hundred thousand names in one
// or two rules, an address set some ten thousand ranges) and far below what
// would strain the machine.
struct Limits {
  std::size_t plain_bytes = 64u << 20;  // the inflated stream
  std::size_t rules = 100'000;          // plain and logical, at every depth
  std::size_t depth = 16;               // logical rules inside logical rules
  std::size_t items = 200'000;
  std::size_t values = 1'000'000;       // strings, numbers, ranges and domain entries together
  std::size_t value_bytes = 64u << 20;  // their bytes together (a domain matcher's names unpacked)
  std::size_t string_bytes = 4096;      // one string (a process path is the longest genuine one)
  std::size_t pattern_bytes = 1024;     // one domain pattern
  std::size_t patterns = 10'000;        // domain patterns of the whole file
  std::size_t trie_labels = 8'000'000;  // labels of the domain matchers' tries together
};

struct ReadError {
  enum class Kind : std::uint8_t {
    malformed,    // not a rule set, a damaged one, or one over the limits
    unsupported,  // well formed as far as read, then a rule or item type this
                  // reader does not know
  };
  Kind kind = Kind::malformed;
  std::string message;
};

// The file's bytes.
std::string write(const RuleSet& rule_set);

// Reads a whole file: the decompressed stream must end with the last rule.
// Inflating stops at `limits.plain_bytes`, and every count is checked against
// what is left of the input and of the limits before anything is reserved.
std::expected<RuleSet, ReadError> read(std::string_view bytes, const Limits& limits = {});

// One rule of one domain-regex item, one pattern per suffix: the rule matches a
// name that is a suffix or ends in "." and a suffix.
RuleSet domain_suffix_rule_set(const std::vector<std::string>& suffixes);

// "(^|\.)" + the suffix with its dots escaped + "$", and back (nullopt for any
// other pattern).
std::string suffix_pattern(std::string_view suffix);
std::optional<std::string> suffix_of_pattern(std::string_view pattern);

}  // namespace pellix::srs
