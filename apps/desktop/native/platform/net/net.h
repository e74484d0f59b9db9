#pragma once
// IP addresses and host-name lookup. The only code that includes the system's resolver headers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace pellix::platform::net {

struct IpAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  // Network byte order; an IPv4 address uses the first four bytes, the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {Family::v4, {a, b, c, d}};
  }
  bool is_v4() const { return family == Family::v4; }
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// A literal address without brackets: dotted-decimal IPv4 ("192.0.2.1", four decimal parts
// only) or IPv6 in any RFC 4291 text form ("::ffff:192.0.2.1"). nullopt for anything else.
std::optional<IpAddress> parse_ip(std::string_view text);

// The address in its usual text form: dotted decimal, or RFC 5952 IPv6 without brackets.
std::string to_string(const IpAddress& address);

// Every address the system's resolver gives for `host` (a domain name, looked up for TCP on
// `port`), IPv4 and IPv6 alike, duplicates removed, in the resolver's order. Blocks the calling
// thread for as long as the resolver takes; there is no time limit of its own. Error: the
// resolver's text.
Result<std::vector<IpAddress>> lookup_host(std::string_view host, std::uint16_t port);

}  // namespace pellix::platform::net
