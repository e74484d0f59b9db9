#pragma once
// The configuration the core runs on, read from the JSON file named by "-c". `parse_config`
// refuses unknown keys, wrong types and every outbound type or option this core does not carry,
// naming the key path: `outbounds[0].method: unknown cipher "rc4"`.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/asio.h"
#include "common/types.h"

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

// The Shadowsocks AEAD ciphers, by their names in the configuration: "aes-128-gcm",
// "aes-256-gcm", "chacha20-ietf-poly1305".
enum class Cipher : std::uint8_t { aes_128_gcm, aes_256_gcm, chacha20_ietf_poly1305 };
std::optional<Cipher> cipher_by_name(std::string_view name);

// The VMess body security; the values are the protocol's own numbers for them. "auto" is
// AES-128-GCM: every machine this core runs on has AES instructions.
enum class VmessSecurity : std::uint8_t { aes_128_gcm = 3, chacha20_poly1305 = 4, none = 5 };
std::optional<VmessSecurity> vmess_security_by_name(std::string_view name);

// A user id of VLESS and VMess: "b831381d-6324-4d53-ad4f-8cda48b30811", or the 32 digits without
// dashes, as its 16 bytes; nullopt otherwise.
using Uuid = std::array<unsigned char, 16>;
std::optional<Uuid> parse_uuid(std::string_view text);

// `transport` of type "ws".
struct WsTransport {
  std::string path = "/";  // as written, an early-data parameter ("?ed=2048") included
  std::vector<std::pair<std::string, std::string>> headers;  // by name in byte order; may hold Host
};

// `transport` of type "http": HTTP/2, over TLS only.
struct HttpTransport {
  std::vector<std::string> host;  // empty: the server's name
  std::string path = "/";
};

using Transport = std::variant<std::monostate, WsTransport, HttpTransport>;

// A Shadowsocks SIP003 plugin: "obfs-local" or "v2ray-plugin", and its SS_PLUGIN_OPTIONS.
struct Sip003 {
  std::string plugin;
  std::string options;
};

// How an outbound that rides a stream reaches its server: TCP (or a SIP003 plugin's local port),
// TLS over it when enabled, a transport over that. Whatever a type cannot carry is refused by
// parse_config, so every combination that reaches an outbound works.
struct CarrierOptions {
  Destination server;  // a name is resolved when dialled
  Tls tls;
  std::string utls_fingerprint;  // `tls.utls` enabled: the fingerprint asked for
  Transport transport;
  std::optional<Sip003> plugin;
};

// "network": empty for both, "tcp" or "udp" for one of them.
struct Networks {
  bool tcp = true;
  bool udp = true;
};

struct DirectOptions {};

struct ShadowsocksOptions {
  CarrierOptions carrier;  // carries TCP; UDP goes to carrier.server itself
  Cipher cipher = Cipher::aes_128_gcm;
  std::string password;
  Networks network;
};

struct SocksOptions {
  CarrierOptions carrier;
  std::string username;  // both empty: no authentication
  std::string password;
  Networks network;
};

struct HttpOptions {
  CarrierOptions carrier;
  std::string username;  // both empty: no authentication
  std::string password;
};

struct TrojanOptions {
  CarrierOptions carrier;
  std::string password;
  Networks network;
};

struct VlessOptions {
  CarrierOptions carrier;
  Uuid uuid{};
  Networks network;
};

struct VmessOptions {
  CarrierOptions carrier;
  Uuid uuid{};
  VmessSecurity security = VmessSecurity::aes_128_gcm;
  Networks network;
};

using OutboundOptions = std::variant<DirectOptions, ShadowsocksOptions, SocksOptions, HttpOptions, TrojanOptions,
                                     VlessOptions, VmessOptions>;

// One outbound as the page's parser writes it, its options read and checked.
struct Outbound {
  std::string tag;
  OutboundOptions options;
  // "direct", "shadowsocks", "socks", "http", "trojan", "vless", "vmess".
  std::string_view type() const;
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
