#include "config/config.h"

#include <filesystem>
#include <set>
#include <string_view>

#include "common/text.h"

namespace pellix::core::config {
namespace {

using Json = nlohmann::json;

// The first problem found, with the key path it concerns.
struct Problem {
  std::string path;
  std::string reason;
};

[[noreturn]] void fail(std::string path, std::string reason) { throw Problem{std::move(path), std::move(reason)}; }

// Values and keys come from the file as they are; a line break or NUL in one must not split the
// one-line reason.
std::string in_quotes(std::string_view text) { return "\"" + escape_controls(text) + "\""; }

std::string child_path(const std::string& parent, std::string_view key) {
  return parent.empty() ? escape_controls(key) : parent + "." + escape_controls(key);
}

std::string index_path(const std::string& parent, std::size_t i) { return parent + "[" + std::to_string(i) + "]"; }

// One JSON object being read. Every key must be taken by the reader before done(); whatever is
// left is an unknown key, so a misspelt or uncarried option never passes silently.
class Node {
 public:
  Node(const Json& json, std::string path) : json_(json), path_(std::move(path)) {
    if (!json_.is_object()) fail(path_.empty() ? "(root)" : path_, "expected an object");
  }

  const std::string& path() const { return path_; }
  std::string at(std::string_view key) const { return child_path(path_, key); }
  bool has(std::string_view key) const { return json_.contains(key); }

  const Json* take(std::string_view key) {
    auto it = json_.find(key);
    if (it == json_.end()) return nullptr;
    used_.insert(std::string(key));
    return &*it;
  }

  // A key this core knows but does not carry: refused by name.
  void refuse(std::string_view key, std::string_view reason) {
    if (has(key)) fail(at(key), std::string(reason));
  }

  std::optional<std::string> optional_string(std::string_view key) {
    const Json* v = take(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) fail(at(key), "expected a string");
    return v->get<std::string>();
  }

  std::string string(std::string_view key, std::string fallback = {}) {
    return optional_string(key).value_or(std::move(fallback));
  }

  std::string required_string(std::string_view key) {
    std::optional<std::string> v = optional_string(key);
    if (!v) fail(at(key), "missing");
    return *v;
  }

  bool boolean(std::string_view key, bool fallback = false) {
    const Json* v = take(key);
    if (v == nullptr) return fallback;
    if (!v->is_boolean()) fail(at(key), "expected true or false");
    return v->get<bool>();
  }

  std::optional<std::uint64_t> optional_integer(std::string_view key, std::uint64_t low, std::uint64_t high) {
    const Json* v = take(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_number_integer()) fail(at(key), "expected an integer");
    if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() < 0) {
      fail(at(key), "out of range " + std::to_string(low) + " to " + std::to_string(high));
    }
    const std::uint64_t n = v->get<std::uint64_t>();
    if (n < low || n > high) fail(at(key), "out of range " + std::to_string(low) + " to " + std::to_string(high));
    return n;
  }

  std::vector<std::string> strings(std::string_view key) {
    std::vector<std::string> out;
    const Json* v = take(key);
    if (v == nullptr) return out;
    if (!v->is_array()) fail(at(key), "expected an array of strings");
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (!(*v)[i].is_string()) fail(index_path(at(key), i), "expected a string");
      out.push_back((*v)[i].get<std::string>());
    }
    return out;
  }

  // The array under key (an empty one when absent).
  const Json& array(std::string_view key) {
    static const Json kEmpty = Json::array();
    const Json* v = take(key);
    if (v == nullptr) return kEmpty;
    if (!v->is_array()) fail(at(key), "expected an array");
    return *v;
  }

  std::optional<Node> object(std::string_view key) {
    const Json* v = take(key);
    if (v == nullptr) return std::nullopt;
    return Node(*v, at(key));
  }

  void done() const {
    for (auto it = json_.begin(); it != json_.end(); ++it) {
      if (!used_.contains(it.key())) fail(at(it.key()), "unknown key");
    }
  }

  const Json& json() const { return json_; }

 private:
  const Json& json_;
  std::string path_;
  std::set<std::string, std::less<>> used_;
};

void one_of(const std::string& value, std::initializer_list<std::string_view> allowed, const std::string& path,
            std::string_view what) {
  for (std::string_view a : allowed) {
    if (value == a) return;
  }
  fail(path, "unknown " + std::string(what) + " " + in_quotes(value));
}

Cidr cidr_at(const std::string& text, const std::string& path) {
  std::optional<Cidr> c = parse_cidr(text);
  if (!c) fail(path, "not an address prefix: " + in_quotes(text));
  return *c;
}

std::vector<Cidr> cidrs(Node& node, std::string_view key) {
  std::vector<Cidr> out;
  const std::vector<std::string> texts = node.strings(key);
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(cidr_at(texts[i], index_path(node.at(key), i)));
  return out;
}

Tls read_tls(Node& node) {
  Tls tls;
  tls.enabled = node.boolean("enabled");
  tls.server_name = node.string("server_name");
  tls.insecure = node.boolean("insecure");
  tls.alpn = node.strings("alpn");
  node.done();
  return tls;
}

LogOptions read_log(Node& node) {
  LogOptions log;
  log.level = node.string("level", "info");
  one_of(log.level, {"trace", "debug", "info", "warn", "error", "fatal", "panic"}, node.at("level"), "log level");
  log.disabled = node.boolean("disabled");
  log.timestamp = node.boolean("timestamp", true);
  node.done();
  return log;
}

DnsServer read_dns_server(Node& node) {
  DnsServer s;
  s.tag = node.required_string("tag");
  s.type = node.required_string("type");
  if (s.type == "local") {
    node.done();
    return s;
  }
  if (s.type != "https") fail(node.at("type"), "DNS server type " + in_quotes(s.type) + " is not supported");
  s.server = node.required_string("server");
  if (s.server.empty()) fail(node.at("server"), "empty");
  s.server_port = static_cast<std::uint16_t>(node.optional_integer("server_port", 1, 65535).value_or(443));
  s.path = node.string("path", "/dns-query");
  if (!s.path.starts_with('/')) fail(node.at("path"), "must begin with /");
  if (std::optional<Node> tls = node.object("tls")) s.tls = read_tls(*tls);
  s.domain_resolver = node.string("domain_resolver");
  s.detour = node.string("detour");
  node.done();
  return s;
}

DnsRule read_dns_rule(Node& node) {
  DnsRule r;
  r.domain_suffix = node.strings("domain_suffix");
  r.rule_set = node.strings("rule_set");
  r.action = node.string("action", "route");
  if (r.action != "route") fail(node.at("action"), "rule action " + in_quotes(r.action) + " is not supported");
  r.server = node.required_string("server");
  if (!node.has("domain_suffix") && !node.has("rule_set")) fail(node.path(), "rule has no condition");
  node.done();
  return r;
}

DnsOptions read_dns(Node& node) {
  DnsOptions dns;
  const Json& servers = node.array("servers");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    Node n(servers[i], index_path(node.at("servers"), i));
    dns.servers.push_back(read_dns_server(n));
  }
  const Json& rules = node.array("rules");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    Node n(rules[i], index_path(node.at("rules"), i));
    dns.rules.push_back(read_dns_rule(n));
  }
  dns.final = node.string("final");
  node.refuse("strategy", "strategy is not supported");
  node.done();
  return dns;
}

// The mixed inbound's logins. Never quoted in a reason: the password is a secret, and the user
// name travels beside it.
std::vector<ProxyUser> read_users(Node& node) {
  std::vector<ProxyUser> users;
  const Json& list = node.array("users");
  for (std::size_t i = 0; i < list.size(); ++i) {
    Node n(list[i], index_path(node.at("users"), i));
    ProxyUser user{.username = n.required_string("username"), .password = n.required_string("password")};
    // RFC 1929 carries each in one length byte, and HTTP basic authentication ends the user name
    // at the first colon.
    if (user.username.empty() || user.username.size() > 255) fail(n.at("username"), "must be 1 to 255 bytes");
    if (user.username.find(':') != std::string::npos) fail(n.at("username"), "holds a colon");
    if (user.password.empty() || user.password.size() > 255) fail(n.at("password"), "must be 1 to 255 bytes");
    n.done();
    users.push_back(std::move(user));
  }
  return users;
}

void read_inbound(Node& node, Config& config) {
  const std::string type = node.required_string("type");
  if (type == "tun") {
    TunInbound t;
    t.tag = node.string("tag", "tun-in");
    t.interface_name = node.string("interface_name");
    // The kernel's limit for an interface name (IFNAMSIZ less the terminating zero).
    if (t.interface_name.size() > 15) fail(node.at("interface_name"), "longer than 15 bytes");
    t.address = cidrs(node, "address");
    t.mtu = static_cast<std::uint32_t>(node.optional_integer("mtu", 576, 65535).value_or(9000));
    t.auto_route = node.boolean("auto_route");
    t.strict_route = node.boolean("strict_route");
    t.stack = node.string("stack", "gvisor");
    one_of(t.stack, {"gvisor", "system", "mixed"}, node.at("stack"), "stack");
    t.dns_mode = node.string("dns_mode");
    if (!t.dns_mode.empty() && t.dns_mode != "hijack") {
      fail(node.at("dns_mode"), "DNS mode " + in_quotes(t.dns_mode) + " is not supported");
    }
    node.done();
    config.tun.push_back(std::move(t));
  } else if (type == "mixed") {
    MixedInbound m;
    m.tag = node.string("tag", "mixed-in");
    m.listen = node.string("listen", "127.0.0.1");
    boost::system::error_code ec;
    const asio::ip::address listen = asio::ip::make_address(m.listen, ec);
    if (ec) fail(node.at("listen"), "not an IP address: " + in_quotes(m.listen));
    m.listen_port = static_cast<std::uint16_t>(node.optional_integer("listen_port", 0, 65535).value_or(0));
    m.users = read_users(node);
    // Without logins the proxy serves whoever reaches it: only this machine may.
    if (m.users.empty() && !listen.is_loopback()) {
      fail(node.at("listen"), "a mixed inbound on " + in_quotes(m.listen) + " needs users");
    }
    node.done();
    config.mixed.push_back(std::move(m));
  } else {
    fail(node.at("type"), "inbound type " + in_quotes(type) + " is not supported");
  }
}

Destination read_server(Node& node) {
  const std::string server = node.required_string("server");
  if (server.empty()) fail(node.at("server"), "empty");
  std::optional<std::uint64_t> port = node.optional_integer("server_port", 1, 65535);
  if (!port) fail(node.at("server_port"), "missing");
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(server, ec);
  const auto p = static_cast<std::uint16_t>(*port);
  return ec ? Destination::from_name(server, p) : Destination::from_address(address, p);
}

Networks read_network(Node& node) {
  const std::string network = node.string("network");
  if (!network.empty()) one_of(network, {"tcp", "udp"}, node.at("network"), "network");
  return Networks{.tcp = network.empty() || network == "tcp", .udp = network.empty() || network == "udp"};
}

// Options that the outbound types carry elsewhere but this core does not: refused by name.
void refuse_uncarried(Node& node) {
  node.refuse("tls", "TLS is not supported for this outbound yet");
  node.refuse("transport", "transport is not supported yet");
  node.refuse("multiplex", "multiplex is not supported");
  node.refuse("udp_over_tcp", "UDP over TCP is not supported");
  node.refuse("detour", "detour is not supported for outbounds");
}

// TLS of an outbound: as for DNS servers, plus `utls` (accepted; the fingerprint cannot be
// reproduced with OpenSSL, which the core logs once) and `reality` (refused by name).
void read_outbound_tls(Node& node, CarrierOptions& carrier) {
  node.refuse("reality", "reality is not supported");
  if (std::optional<Node> utls = node.object("utls")) {
    const bool enabled = utls->boolean("enabled");
    const std::string fingerprint = utls->string("fingerprint");
    if (enabled) carrier.utls_fingerprint = fingerprint;
    utls->done();
  }
  carrier.tls = read_tls(node);
}

Transport read_transport(Node& node, bool tls_enabled) {
  Transport out;
  const std::string type = node.required_string("type");
  if (type == "ws") {
    WsTransport ws;
    ws.path = node.string("path", "/");
    if (std::optional<Node> headers = node.object("headers")) {
      for (auto it = headers->json().begin(); it != headers->json().end(); ++it) {
        std::string value = headers->string(it.key());
        if (value.find_first_of("\r\n") != std::string::npos) fail(headers->at(it.key()), "holds a line break");
        ws.headers.emplace_back(it.key(), std::move(value));
      }
      headers->done();
    }
    out = std::move(ws);
  } else if (type == "http") {
    if (!tls_enabled) fail(node.at("type"), "transport \"http\" needs tls");
    HttpTransport http;
    http.host = node.strings("host");
    http.path = node.string("path", "/");
    out = std::move(http);
  } else if (type == "grpc" || type == "httpupgrade" || type == "quic") {
    fail(node.at("type"), "transport " + in_quotes(type) + " is not supported");
  } else {
    fail(node.at("type"), "unknown transport " + in_quotes(type));
  }
  node.done();
  return out;
}

// trojan, vless and vmess: a server, a credential, TLS and a transport.
OutboundOptions read_tls_family(Node& node, const std::string& type) {
  node.refuse("multiplex", "multiplex is not supported");
  node.refuse("udp_over_tcp", "UDP over TCP is not supported");
  node.refuse("detour", "detour is not supported for outbounds");
  CarrierOptions carrier;
  carrier.server = read_server(node);
  std::string password;
  Uuid uuid{};
  if (type == "trojan") {
    password = node.required_string("password");
    if (password.empty()) fail(node.at("password"), "empty");
  } else {
    const std::optional<Uuid> parsed = parse_uuid(node.required_string("uuid"));
    if (!parsed) fail(node.at("uuid"), "not a UUID");
    uuid = *parsed;
  }
  if (type == "vless") {
    if (std::optional<std::string> flow = node.optional_string("flow"); flow && !flow->empty()) {
      fail(node.at("flow"), "flow " + in_quotes(*flow) + " is not supported");
    }
  }
  if (type != "trojan") {
    // Absent or empty: UDP in the protocol's own form, bound to its first destination.
    if (std::optional<std::string> encoding = node.optional_string("packet_encoding"); encoding && !encoding->empty()) {
      fail(node.at("packet_encoding"), "packet encoding " + in_quotes(*encoding) + " is not supported");
    }
  }
  VmessSecurity security = VmessSecurity::aes_128_gcm;
  if (type == "vmess") {
    const std::string name = node.string("security", "auto");
    const std::optional<VmessSecurity> known = vmess_security_by_name(name);
    if (!known) fail(node.at("security"), "unknown security " + in_quotes(name));
    security = *known;
    const std::uint64_t alter_id = node.optional_integer("alter_id", 0, 65535).value_or(0);
    if (alter_id > 0) {
      fail(node.at("alter_id"), "alter_id " + std::to_string(alter_id) + ": legacy VMess headers are not supported");
    }
    node.refuse("global_padding", "global padding is not supported");
    node.refuse("authenticated_length", "authenticated length is not supported");
  }
  if (std::optional<Node> tls = node.object("tls")) read_outbound_tls(*tls, carrier);
  if (std::optional<Node> transport = node.object("transport")) {
    carrier.transport = read_transport(*transport, carrier.tls.enabled);
  }
  const Networks network = read_network(node);
  node.done();
  if (type == "trojan") {
    return TrojanOptions{.carrier = std::move(carrier), .password = std::move(password), .network = network};
  }
  if (type == "vless") return VlessOptions{.carrier = std::move(carrier), .uuid = uuid, .network = network};
  return VmessOptions{.carrier = std::move(carrier), .uuid = uuid, .security = security, .network = network};
}

ShadowsocksOptions read_shadowsocks(Node& node) {
  refuse_uncarried(node);
  ShadowsocksOptions o;
  // SIP003 plugins: the two the page's parser writes, run as programs of their own.
  std::optional<std::string> plugin = node.optional_string("plugin");
  if (plugin && *plugin != "obfs-local" && *plugin != "v2ray-plugin") {
    fail(node.at("plugin"), "plugin " + in_quotes(*plugin) + " is not supported");
  }
  std::string plugin_options;
  if (const Json* opts = node.take("plugin_opts"); opts != nullptr) {
    if (!opts->is_string()) fail(node.at("plugin_opts"), "expected a string");
    plugin_options = opts->get<std::string>();
  }
  if (node.has("plugin_opts") && !node.has("plugin")) fail(node.at("plugin_opts"), "no plugin to take them");
  o.carrier.server = read_server(node);
  if (plugin) o.carrier.plugin = Sip003{.plugin = std::move(*plugin), .options = std::move(plugin_options)};
  const std::string method = node.required_string("method");
  const std::optional<Cipher> cipher = cipher_by_name(method);
  if (!cipher) fail(node.at("method"), "unknown cipher " + in_quotes(method));
  o.cipher = *cipher;
  o.password = node.required_string("password");
  if (o.password.empty()) fail(node.at("password"), "empty");
  o.network = read_network(node);
  node.done();
  return o;
}

SocksOptions read_socks(Node& node) {
  refuse_uncarried(node);
  SocksOptions o;
  const std::string version = node.string("version", "5");
  if (version != "5") fail(node.at("version"), "SOCKS version " + in_quotes(version) + " is not supported");
  o.network = read_network(node);
  o.carrier.server = read_server(node);
  o.username = node.string("username");
  o.password = node.string("password");
  // RFC 1929 carries each in one length byte.
  if (o.username.size() > 255) fail(node.at("username"), "longer than 255 bytes");
  if (o.password.size() > 255) fail(node.at("password"), "longer than 255 bytes");
  node.done();
  return o;
}

HttpOptions read_http(Node& node) {
  refuse_uncarried(node);
  HttpOptions o;
  node.refuse("path", "path is not supported");
  node.refuse("headers", "headers are not supported");
  o.carrier.server = read_server(node);
  o.username = node.string("username");
  o.password = node.string("password");
  node.done();
  return o;
}

Outbound read_outbound(Node& node) {
  Outbound o;
  const std::string type = node.required_string("type");
  o.tag = node.required_string("tag");
  if (type == "direct") {
    node.done();
    o.options = DirectOptions{};
  } else if (type == "shadowsocks") {
    o.options = read_shadowsocks(node);
  } else if (type == "socks") {
    o.options = read_socks(node);
  } else if (type == "http") {
    o.options = read_http(node);
  } else if (type == "trojan" || type == "vless" || type == "vmess") {
    o.options = read_tls_family(node, type);
  } else {
    fail(node.at("type"), "outbound type " + in_quotes(type) + " is not supported");
  }
  return o;
}

RouteRule read_route_rule(Node& node) {
  RouteRule r;
  r.domain_suffix = node.strings("domain_suffix");
  r.ip_cidr = cidrs(node, "ip_cidr");
  r.rule_set = node.strings("rule_set");
  r.ip_is_private = node.boolean("ip_is_private");
  r.action = node.string("action", "route");
  if (r.action != "route") fail(node.at("action"), "rule action " + in_quotes(r.action) + " is not supported");
  r.outbound = node.required_string("outbound");
  if (!node.has("domain_suffix") && !node.has("ip_cidr") && !node.has("rule_set") && !r.ip_is_private) {
    fail(node.path(), "rule has no condition");
  }
  node.done();
  return r;
}

RuleSet read_rule_set(Node& node) {
  RuleSet s;
  s.tag = node.required_string("tag");
  s.type = node.string("type", "local");
  if (s.type != "local") fail(node.at("type"), "rule-set type " + in_quotes(s.type) + " is not supported");
  s.format = node.string("format", "binary");
  if (s.format != "binary") fail(node.at("format"), "rule-set format " + in_quotes(s.format) + " is not supported");
  s.path = node.required_string("path");
  if (s.path.empty()) fail(node.at("path"), "empty");
  // The system ends a path at its first NUL, so the file read would be another one.
  if (s.path.find('\0') != std::string::npos) fail(node.at("path"), "holds a NUL byte");
  // A device or a FIFO never ends (or never begins): it is no rule set. A missing file is left to
  // the loader, which says it cannot read it.
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(s.path, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    fail(node.at("path"), in_quotes(s.path) + " is not a regular file");
  }
  node.done();
  return s;
}

RouteOptions read_route(Node& node) {
  RouteOptions route;
  const Json& rules = node.array("rules");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    Node n(rules[i], index_path(node.at("rules"), i));
    route.rules.push_back(read_route_rule(n));
  }
  const Json& sets = node.array("rule_set");
  for (std::size_t i = 0; i < sets.size(); ++i) {
    Node n(sets[i], index_path(node.at("rule_set"), i));
    route.rule_set.push_back(read_rule_set(n));
  }
  route.final = node.string("final");
  route.auto_detect_interface = node.boolean("auto_detect_interface");
  route.default_domain_resolver = node.string("default_domain_resolver");
  node.done();
  return route;
}

CacheFile read_experimental(Node& node) {
  CacheFile cache;
  if (std::optional<Node> c = node.object("cache_file")) {
    cache.enabled = c->boolean("enabled");
    cache.path = c->string("path");
    c->done();
  }
  node.done();
  return cache;
}

// Every tag is defined once and every reference names a defined tag.
void check_references(const Config& config) {
  std::set<std::string, std::less<>> outbounds, servers, sets, inbounds;
  for (std::size_t i = 0; i < config.outbounds.size(); ++i) {
    if (!outbounds.insert(config.outbounds[i].tag).second) {
      fail(index_path("outbounds", i) + ".tag", "duplicate tag " + in_quotes(config.outbounds[i].tag));
    }
  }
  for (std::size_t i = 0; i < config.dns.servers.size(); ++i) {
    if (!servers.insert(config.dns.servers[i].tag).second) {
      fail(index_path("dns.servers", i) + ".tag", "duplicate tag " + in_quotes(config.dns.servers[i].tag));
    }
  }
  for (std::size_t i = 0; i < config.route.rule_set.size(); ++i) {
    if (!sets.insert(config.route.rule_set[i].tag).second) {
      fail(index_path("route.rule_set", i) + ".tag", "duplicate tag " + in_quotes(config.route.rule_set[i].tag));
    }
  }
  auto ref = [](const std::set<std::string, std::less<>>& defined, const std::string& tag, const std::string& path,
                std::string_view what) {
    if (!defined.contains(tag)) fail(path, std::string(what) + " not found: " + in_quotes(tag));
  };
  for (std::size_t i = 0; i < config.dns.servers.size(); ++i) {
    const DnsServer& s = config.dns.servers[i];
    const std::string at = index_path("dns.servers", i);
    if (!s.detour.empty()) ref(outbounds, s.detour, at + ".detour", "outbound");
    if (!s.domain_resolver.empty()) {
      ref(servers, s.domain_resolver, at + ".domain_resolver", "DNS server");
      if (s.domain_resolver == s.tag) fail(at + ".domain_resolver", "a server cannot resolve its own name");
    }
  }
  for (std::size_t i = 0; i < config.dns.rules.size(); ++i) {
    const DnsRule& r = config.dns.rules[i];
    const std::string at = index_path("dns.rules", i);
    ref(servers, r.server, at + ".server", "DNS server");
    for (std::size_t j = 0; j < r.rule_set.size(); ++j)
      ref(sets, r.rule_set[j], index_path(at + ".rule_set", j), "rule-set");
  }
  if (!config.dns.final.empty()) ref(servers, config.dns.final, "dns.final", "DNS server");
  for (std::size_t i = 0; i < config.route.rules.size(); ++i) {
    const RouteRule& r = config.route.rules[i];
    const std::string at = index_path("route.rules", i);
    ref(outbounds, r.outbound, at + ".outbound", "outbound");
    for (std::size_t j = 0; j < r.rule_set.size(); ++j)
      ref(sets, r.rule_set[j], index_path(at + ".rule_set", j), "rule-set");
  }
  if (!config.route.final.empty()) ref(outbounds, config.route.final, "route.final", "outbound");
  if (!config.route.default_domain_resolver.empty()) {
    ref(servers, config.route.default_domain_resolver, "route.default_domain_resolver", "DNS server");
  }
  if (config.outbounds.empty()) fail("outbounds", "no outbound");
  for (const TunInbound& t : config.tun) {
    if (!inbounds.insert(t.tag).second) fail("inbounds", "duplicate tag " + in_quotes(t.tag));
  }
  for (const MixedInbound& m : config.mixed) {
    if (!inbounds.insert(m.tag).second) fail("inbounds", "duplicate tag " + in_quotes(m.tag));
  }
}

// Where the parser is, as a key path, followed through its callback: a fault the parser itself
// finds (a number out of range, nesting too deep) is told by the path like every other.
class ParsePosition {
 public:
  bool follow(int depth, Json::parse_event_t event, const Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // The parser keeps its own stack on the heap, but the document it builds is copied and
        // destroyed by recursion: past this depth it is refused before it grows any further.
        if (static_cast<std::size_t>(depth) + 1 > kMaxDepth) {
          fail(path(), "nested deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        frames_.push_back(Frame{.array = event == Json::parse_event_t::array_start});
        break;
      case Json::parse_event_t::key:
        if (!frames_.empty() && parsed.is_string()) frames_.back().key = parsed.get<std::string>();
        break;
      case Json::parse_event_t::value:
        next_element();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        next_element();
        break;
    }
    return true;
  }

  // The path of the value being read; "(root)" for the document itself.
  std::string path() const {
    std::string out;
    for (const Frame& f : frames_) out = f.array ? index_path(out, f.index) : child_path(out, f.key);
    return out.empty() ? "(root)" : out;
  }

 private:
  struct Frame {
    bool array = false;
    std::string key;        // an object's current key
    std::size_t index = 0;  // an array's current element
  };

  void next_element() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
  }

  std::vector<Frame> frames_;
};

Config read_config(const Json& root) {
  Config config;
  Node node(root, "");
  if (std::optional<Node> log = node.object("log")) config.log = read_log(*log);
  if (std::optional<Node> dns = node.object("dns")) config.dns = read_dns(*dns);
  const Json& inbounds = node.array("inbounds");
  for (std::size_t i = 0; i < inbounds.size(); ++i) {
    Node n(inbounds[i], index_path("inbounds", i));
    read_inbound(n, config);
  }
  const Json& outbounds = node.array("outbounds");
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    Node n(outbounds[i], index_path("outbounds", i));
    config.outbounds.push_back(read_outbound(n));
  }
  if (std::optional<Node> route = node.object("route")) config.route = read_route(*route);
  if (std::optional<Node> experimental = node.object("experimental")) {
    config.cache_file = read_experimental(*experimental);
  }
  node.done();
  check_references(config);
  return config;
}

}  // namespace

std::optional<Cipher> cipher_by_name(std::string_view name) {
  if (name == "aes-128-gcm") return Cipher::aes_128_gcm;
  if (name == "aes-256-gcm") return Cipher::aes_256_gcm;
  if (name == "chacha20-ietf-poly1305") return Cipher::chacha20_ietf_poly1305;
  return std::nullopt;
}

std::optional<VmessSecurity> vmess_security_by_name(std::string_view name) {
  if (name == "auto" || name == "aes-128-gcm") return VmessSecurity::aes_128_gcm;
  if (name == "chacha20-poly1305") return VmessSecurity::chacha20_poly1305;
  if (name == "none") return VmessSecurity::none;
  return std::nullopt;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  Uuid out{};
  std::size_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '-') {
      // Dashes only where the canonical form has them.
      if (i != 8 && i != 13 && i != 18 && i != 23) return std::nullopt;
      continue;
    }
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0 || digits >= 32) return std::nullopt;
    out[digits / 2] = static_cast<unsigned char>(out[digits / 2] | (digits % 2 == 0 ? v << 4 : v));
    ++digits;
  }
  if (digits != 32) return std::nullopt;
  return out;
}

std::string_view Outbound::type() const {
  struct Name {
    std::string_view operator()(const DirectOptions&) const { return "direct"; }
    std::string_view operator()(const ShadowsocksOptions&) const { return "shadowsocks"; }
    std::string_view operator()(const SocksOptions&) const { return "socks"; }
    std::string_view operator()(const HttpOptions&) const { return "http"; }
    std::string_view operator()(const TrojanOptions&) const { return "trojan"; }
    std::string_view operator()(const VlessOptions&) const { return "vless"; }
    std::string_view operator()(const VmessOptions&) const { return "vmess"; }
  };
  return std::visit(Name{}, options);
}

std::optional<Cidr> parse_cidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  const unsigned prefix = static_cast<unsigned>(std::stoul(std::string(bits)));
  if (prefix > (address.is_v4() ? 32u : 128u)) return std::nullopt;
  return Cidr{address, prefix};
}

bool Cidr::contains(const asio::ip::address& address) const {
  if (address.is_v4() != network.is_v4()) return false;
  if (address.is_v4()) {
    if (prefix == 0) return true;
    const std::uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
    return (address.to_v4().to_uint() & mask) == (network.to_v4().to_uint() & mask);
  }
  const auto a = address.to_v6().to_bytes();
  const auto n = network.to_v6().to_bytes();
  unsigned left = prefix;
  for (std::size_t i = 0; i < 16 && left > 0; ++i) {
    const unsigned take = left >= 8 ? 8 : left;
    const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00u >> take);
    if ((a[i] & mask) != (n[i] & mask)) return false;
    left -= take;
  }
  return true;
}

std::expected<Config, std::string> parse_config(std::string_view text) {
  Json root;
  ParsePosition position;
  try {
    root = Json::parse(text, [&position](int depth, Json::parse_event_t event, Json& parsed) {
      return position.follow(depth, event, parsed);
    });
  } catch (const Problem& p) {
    return std::unexpected(p.path + ": " + p.reason);
  } catch (const Json::parse_error& e) {
    // Only the position: the parser's own text quotes the input near the fault, which may be a
    // password.
    return std::unexpected("configuration is not valid JSON (at byte " + std::to_string(e.byte) + ")");
  } catch (const Json::out_of_range&) {
    // The one the parser raises: a number beyond what a double holds (1e400).
    return std::unexpected(position.path() + ": number out of range");
  } catch (const Json::exception&) {
    return std::unexpected(position.path() + ": not valid JSON");
  }
  try {
    return read_config(root);
  } catch (const Problem& p) {
    return std::unexpected(p.path + ": " + p.reason);
  } catch (const Json::exception& e) {
    // A type this reader checks before it takes a value should never get here; if one does, the
    // configuration is still refused with a reason rather than ending the program.
    return std::unexpected(std::string("configuration cannot be read: ") + e.what());
  }
}

}  // namespace pellix::core::config
