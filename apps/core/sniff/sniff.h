#pragma once
// The domain a TCP flow is for, read from its first bytes: the server name of a TLS ClientHello
// (RFC 8446 section 4.1.2, RFC 6066 section 3), also when the ClientHello spans several records,
// or the Host header of an HTTP/1 request. Pure functions: the caller reads and decides how long
// to wait for more.
#include <cstdint>
#include <string>
#include <string_view>

namespace pellix::core::sniff {

enum class SniffStatus : std::uint8_t {
  found,      // `domain` holds the name (lower case, no trailing dot, no port)
  need_more,  // the bytes so far are a prefix of something that may still name a domain
  none,       // not TLS or HTTP, or a message that names no domain
};

struct SniffResult {
  SniffStatus status = SniffStatus::none;
  std::string domain;
};

SniffResult sniff_tls_server_name(std::string_view data);
SniffResult sniff_http_host(std::string_view data);
// Either of the two, chosen by the first byte.
SniffResult sniff_domain(std::string_view data);

}  // namespace pellix::core::sniff
