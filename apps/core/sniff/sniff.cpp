#include "sniff/sniff.h"

#include <algorithm>
#include <array>

namespace pellix::core::sniff {
namespace {

constexpr std::size_t kMaxClientHello = 64 * 1024;
constexpr std::size_t kMaxHttpHead = 16 * 1024;

SniffResult none() { return {}; }
SniffResult need_more() { return {SniffStatus::need_more, {}}; }

std::uint32_t be(std::string_view s, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

// A host name as a routing rule can use it: letters, digits, '-', '_' and dots; lower case, no
// trailing dot. Anything else (an address literal in brackets, bytes of another alphabet) is no
// domain.
bool clean_host(std::string_view host, std::string& out) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  out.clear();
  for (char c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
    out += c;
  }
  // An address literal names no domain.
  return !std::all_of(out.begin(), out.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The server_name extension's host_name out of a whole ClientHello body.
SniffResult server_name_of(std::string_view hello) {
  // legacy_version(2) random(32) session_id<0..32> cipher_suites<2..> compression<1..> extensions<..>
  std::size_t at = 34;
  if (hello.size() < at + 1) return none();
  at += 1 + static_cast<std::uint8_t>(hello[at]);
  if (hello.size() < at + 2) return none();
  at += 2 + be(hello, at, 2);
  if (hello.size() < at + 1) return none();
  at += 1 + static_cast<std::uint8_t>(hello[at]);
  if (hello.size() < at + 2) return none();  // no extensions at all
  const std::size_t extensions_end = at + 2 + be(hello, at, 2);
  at += 2;
  if (extensions_end > hello.size()) return none();
  while (at + 4 <= extensions_end) {
    const std::uint32_t type = be(hello, at, 2);
    const std::size_t length = be(hello, at + 2, 2);
    at += 4;
    if (at + length > extensions_end) return none();
    if (type == 0) {  // server_name: list<2> of { type(1) name<2> }
      std::string_view list = hello.substr(at, length);
      if (list.size() < 2) return none();
      std::size_t p = 2;
      const std::size_t list_end = std::min<std::size_t>(2 + be(list, 0, 2), list.size());
      while (p + 3 <= list_end) {
        const std::uint8_t name_type = static_cast<std::uint8_t>(list[p]);
        const std::size_t name_length = be(list, p + 1, 2);
        p += 3;
        if (p + name_length > list_end) return none();
        std::string host;
        if (name_type == 0 && clean_host(list.substr(p, name_length), host)) {
          return {SniffStatus::found, std::move(host)};
        }
        p += name_length;
      }
      return none();
    }
    at += length;
  }
  return none();
}

}  // namespace

SniffResult sniff_tls_server_name(std::string_view data) {
  // Records: type 22 (handshake), version 3.x, length; their payloads joined form the
  // handshake message, which may be cut into several records.
  std::string handshake;
  std::size_t at = 0;
  for (;;) {
    if (data.size() < at + 5) {
      // A record header cut short: what is there must still look like one.
      if (data.size() > at && static_cast<std::uint8_t>(data[at]) != 22) return none();
      if (data.size() > at + 1 && data[at + 1] != 3) return none();
      return need_more();
    }
    if (static_cast<std::uint8_t>(data[at]) != 22 || data[at + 1] != 3) return none();
    const std::size_t length = be(data, at + 3, 2);
    if (length == 0 || length > 16384 + 2048) return none();
    const std::size_t available = std::min(length, data.size() - at - 5);
    handshake.append(data.substr(at + 5, available));
    if (handshake.size() >= 4) {
      if (handshake[0] != 1) return none();  // not a ClientHello
      const std::size_t body = be(handshake, 1, 3);
      if (body > kMaxClientHello) return none();
      if (handshake.size() >= 4 + body) return server_name_of(std::string_view(handshake).substr(4, body));
    }
    if (available < length) return need_more();
    at += 5 + length;
  }
}

SniffResult sniff_http_host(std::string_view data) {
  static constexpr std::array<std::string_view, 9> kMethods = {"GET ",     "POST ",  "HEAD ",    "PUT ",  "DELETE ",
                                                               "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
  bool method = false;
  for (std::string_view m : kMethods) {
    if (data.size() < m.size() && m.starts_with(data)) return data.empty() ? none() : need_more();
    if (data.starts_with(m)) method = true;
  }
  if (!method) return none();
  std::size_t at = data.find('\n');
  if (at == std::string_view::npos) return data.size() < kMaxHttpHead ? need_more() : none();
  ++at;  // past the request line
  for (;;) {
    const std::size_t end = data.find('\n', at);
    if (end == std::string_view::npos || end >= kMaxHttpHead) return data.size() < kMaxHttpHead ? need_more() : none();
    std::string_view line = data.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return none();  // end of the head: no Host
    at = end + 1;
    const std::size_t colon = line.find(':');
    if (colon != 4) continue;
    std::string name(line.substr(0, 4));
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return static_cast<char>(c | 0x20); });
    if (name != "host") continue;
    std::string_view value = line.substr(5);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.starts_with('[')) return none();  // an IPv6 literal names no domain
    if (const std::size_t port = value.rfind(':'); port != std::string_view::npos) value = value.substr(0, port);
    std::string host;
    if (!clean_host(value, host)) return none();
    return {SniffStatus::found, std::move(host)};
  }
}

SniffResult sniff_domain(std::string_view data) {
  if (data.empty()) return need_more();
  if (static_cast<std::uint8_t>(data[0]) == 22) return sniff_tls_server_name(data);
  return sniff_http_host(data);
}

}  // namespace pellix::core::sniff
