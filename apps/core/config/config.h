#pragma once
// The configuration the core runs on, read from the JSON file named by "-c". `parse_config`
// refuses unknown keys, wrong types and every outbound type or option this core does not carry,
// naming the key path: `outbounds[0].method: unknown cipher "rc4"`.
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.h"

namespace pellix::core::config {

struct Cidr {
  asio::ip::address network;  // as written; host bits are ignored when matching
  unsigned prefix = 0;
  bool contains(const asio::ip::address& address) const;
};

// "10.0.0.0/8", "fdfe:dcba:9876::1/126"; nullopt for anything else.
std::optional<Cidr> parse_cidr(std::string_view text);

struct Tls {
  bool enabled = false;
  std::string server_name;  // empty: the server's own name
  bool insecure = false;
  std::vector<std::string> alpn;
};

struct LogOptions {
  std::string level = "info";
  bool disabled = false;
  bool timestamp = true;
};

struct DnsServer {
  std::string tag;
  std::string type;    // "local", "https", "udp", "tcp"
  std::string server;  // name or address (https, udp, tcp)
  std::uint16_t server_port = 0;
  std::string path;  // https: "/dns-query"
  Tls tls;
  std::string domain_resolver;  // tag of the DNS server that resolves `server` when it is a name
  std::string detour;           // tag of the outbound that carries the queries; empty: direct
};

struct DnsRule {
  std::vector<std::string> domain_suffix;
  std::vector<std::string> rule_set;
  std::string action = "route";
  std::string server;
};

struct DnsOptions {
  std::vector<DnsServer> servers;
  std::vector<DnsRule> rules;
  std::string final;  // empty: the first server
};

struct TunInbound {
  std::string tag;
  std::string interface_name;
  std::vector<Cidr> address;  // interface addresses with their prefixes
  std::uint32_t mtu = 9000;
  bool auto_route = false;
  bool strict_route = false;
  std::string stack;     // "gvisor", "system", "mixed": all served by the same stack
  std::string dns_mode;  // "hijack" or empty
};

// One login of a mixed inbound: HTTP proxy basic authentication and SOCKS5 user/password
// (RFC 1929, so each is 1 to 255 bytes).
struct ProxyUser {
  std::string username;
  std::string password;
};

struct MixedInbound {
  std::string tag;
  std::string listen = "127.0.0.1";  // an address literal
  std::uint16_t listen_port = 0;
  // Empty: every client is served, which only a loopback listener may be. Otherwise a client
  // must give one of these.
  std::vector<ProxyUser> users;
};

// One outbound as the page's parser writes it. Only the fields of the carried types are read;
// `json` keeps the whole object for the protocol's own constructor.
struct Outbound {
  std::string tag;
  std::string type;  // "direct", "shadowsocks", "socks", "http" (more types later)
  std::string server;
  std::uint16_t server_port = 0;
  nlohmann::json json;
};

struct RouteRule {
  std::vector<std::string> domain_suffix;
  std::vector<Cidr> ip_cidr;
  std::vector<std::string> rule_set;
  bool ip_is_private = false;
  std::string action = "route";
  std::string outbound;
};

struct RuleSet {
  std::string tag;
  std::string type;    // "local"
  std::string format;  // "binary"
  std::string path;
};

struct RouteOptions {
  std::vector<RouteRule> rules;
  std::vector<RuleSet> rule_set;
  std::string final;  // empty: the first outbound
  bool auto_detect_interface = false;
  std::string default_domain_resolver;
};

struct CacheFile {
  bool enabled = false;
  std::string path;  // empty: "cache.db" in the working directory
};

struct Config {
  LogOptions log;
  DnsOptions dns;
  std::vector<TunInbound> tun;      // inbounds of type "tun", in order
  std::vector<MixedInbound> mixed;  // inbounds of type "mixed", in order
  std::vector<Outbound> outbounds;
  RouteOptions route;
  CacheFile cache_file;
};

// Parses and checks the whole configuration text. The error names the key path and the reason,
// on one line: control bytes of keys and values are written as \xNN. Nesting deeper than
// kMaxDepth and numbers no double holds are refused by path too. A local rule set's path must
// name a regular file when something is there (the loader reports a missing one).
std::expected<Config, std::string> parse_config(std::string_view text);

// Deeper than any configuration the program writes (about 6), shallow enough that nothing that
// walks the document recursively runs out of stack.
inline constexpr std::size_t kMaxDepth = 64;

}  // namespace pellix::core::config
