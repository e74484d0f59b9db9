#pragma once
// A rule set compiled for matching, and `load`, the one decision on whether a
// file is usable: the core matches with what `load` gives, and the desktop's
// updater installs a download only when `load` takes it, so the two never
// disagree about a file.
//
// Domain patterns run on RE2 (linear in the name's length, memory bounded), all
// of a file's patterns in one set; names longer than 253 bytes are refused
// before any matcher sees them.
//
// Items this program cannot apply (the process, package, Wi-Fi and network-type
// items, which need facts nobody here knows, and any condition whose fact the
// caller does not have, such as a port in a DNS question) are read and kept as
// "unknown", not as "no": a rule evaluates in three values, all-of being false
// as soon as one part is false, any-of true as soon as one part is true, and
// inversion leaving unknown unknown. A rule set matches only when its rule is
// definitely true, so an inverted process rule never turns into "match
// everything", and a rule that is false whatever the process is (a domain
// condition that fails) still says so.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "srs/srs.h"

namespace pellix::srs {

// The longest name a matcher sees (a DNS name's text form without its final
// dot).
inline constexpr std::size_t kMaxNameBytes = 253;

// An address in network order, or none (size 0).
struct Address {
  std::uint8_t size = 0;  // 0, 4 or 16
  std::array<std::uint8_t, 16> bytes{};
};

// What is known of a flow or a DNS question. Anything left empty is unknown.
struct Facts {
  std::string_view domain;  // lower case, no trailing dot; empty when there is none
  Address address;          // the destination's
  std::optional<std::uint16_t> port;
  std::string_view network;  // "tcp" or "udp"
  Address source;
  std::optional<std::uint16_t> source_port;
  std::optional<std::uint16_t> query_type;
};

class Matcher {
 public:
  // Compiles every rule; fails with the reason on a pattern RE2 refuses, a port
  // range that does not parse, or patterns that together need more than RE2's
  // memory bound.
  static std::expected<Matcher, std::string> compile(const RuleSet& rule_set);

  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;
  ~Matcher();

  // Whether some rule is definitely true for these facts. A domain over
  // kMaxNameBytes matches nothing.
  bool matches(const Facts& facts) const;

 private:
  struct Impl;
  explicit Matcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads (with the default limits) and compiles a file. The error is the reason,
// for a log line.
std::expected<Matcher, std::string> load(std::string_view bytes);

}  // namespace pellix::srs
