#include "config_check.h"

#include <arpa/inet.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

namespace pellix::standin {
namespace {

namespace fs = std::filesystem;

const std::set<std::string, std::less<>> kLogLevels = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
const std::set<std::string, std::less<>> kDnsTypes = {"local", "https", "tls", "udp", "tcp", "quic", "h3"};
const std::set<std::string, std::less<>> kInboundTypes = {"tun", "mixed"};
const std::set<std::string, std::less<>> kTunStacks = {"system", "gvisor", "mixed"};
// Outbound types that dial a server of their own, and the others.
const std::set<std::string, std::less<>> kServerOutbounds = {
    "socks", "http",      "shadowsocks", "vmess",     "trojan", "wireguard", "hysteria",
    "vless", "shadowtls", "tuic",        "hysteria2", "anytls", "ssh"};
const std::set<std::string, std::less<>> kOtherOutbounds = {"direct", "block", "dns", "selector", "urltest"};
const std::set<std::string, std::less<>> kRouteActions = {"route", "reject", "hijack-dns", "sniff"};

// Collects problems with the member path they concern ("outbounds[1].server_port").
class Checker {
 public:
  explicit Checker(std::vector<std::string>& problems) : problems_(problems) {}

  void problem(const std::string& where, const std::string& what) { problems_.push_back(where + ": " + what); }

  const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }

  const Json* object(const Json& parent, const char* key, const std::string& where) {
    const Json* value = member(parent, key);
    if (value != nullptr && !value->is_object()) {
      problem(where + key, "expected an object");
      return nullptr;
    }
    return value;
  }

  const Json* array(const Json& parent, const char* key, const std::string& where) {
    const Json* value = member(parent, key);
    if (value != nullptr && !value->is_array()) {
      problem(where + key, "expected an array");
      return nullptr;
    }
    return value;
  }

  std::optional<std::string> string(const Json& parent, const char* key, const std::string& where,
                                    bool required = false) {
    const Json* value = member(parent, key);
    if (value == nullptr) {
      if (required) problem(where + key, "missing");
      return std::nullopt;
    }
    if (!value->is_string()) {
      problem(where + key, "expected a string");
      return std::nullopt;
    }
    return value->get<std::string>();
  }

  void boolean(const Json& parent, const char* key, const std::string& where) {
    const Json* value = member(parent, key);
    if (value != nullptr && !value->is_boolean()) problem(where + key, "expected true or false");
  }

  std::optional<std::int64_t> integer(const Json& parent, const char* key, const std::string& where, std::int64_t low,
                                      std::int64_t high, bool required = false) {
    const Json* value = member(parent, key);
    if (value == nullptr) {
      if (required) problem(where + key, "missing");
      return std::nullopt;
    }
    if (!value->is_number_integer()) {
      problem(where + key, "expected an integer");
      return std::nullopt;
    }
    const std::int64_t n =
        value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX ? high + 1 : value->get<std::int64_t>();
    if (n < low || n > high) {
      problem(where + key, "out of range " + std::to_string(low) + " to " + std::to_string(high));
      return std::nullopt;
    }
    return n;
  }

  std::vector<std::string> strings(const Json& parent, const char* key, const std::string& where) {
    std::vector<std::string> out;
    const Json* list = array(parent, key, where);
    if (list == nullptr) return out;
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (!(*list)[i].is_string()) {
        problem(where + key + "[" + std::to_string(i) + "]", "expected a string");
        continue;
      }
      out.push_back((*list)[i].get<std::string>());
    }
    return out;
  }

  void one_of(const std::optional<std::string>& value, const std::set<std::string, std::less<>>& allowed,
              const std::string& where, const char* what) {
    if (value && !allowed.contains(*value)) problem(where, std::string("unknown ") + what + " \"" + *value + "\"");
  }

 private:
  std::vector<std::string>& problems_;
};

bool valid_prefix(const std::string& text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos || slash + 1 >= text.size()) return false;
  const std::string address = text.substr(0, slash);
  const std::string bits = text.substr(slash + 1);
  if (bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
  const int length = std::stoi(bits);
  unsigned char buffer[16];
  if (::inet_pton(AF_INET, address.c_str(), buffer) == 1) return length <= 32;
  if (::inet_pton(AF_INET6, address.c_str(), buffer) == 1) return length <= 128;
  return false;
}

bool valid_address(const std::string& text) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

void check_prefixes(Checker& c, const Json& parent, const char* key, const std::string& where) {
  const std::vector<std::string> prefixes = c.strings(parent, key, where);
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    if (!valid_prefix(prefixes[i]))
      c.problem(where + key + "[" + std::to_string(i) + "]", "not an address prefix: " + prefixes[i]);
  }
}

// A rule-set file: readable, and for the binary form the magic "SRS" and a version the reader
// knows (1 to 3).
void check_rule_set_file(Checker& c, const std::string& path, const std::string& format, const std::string& where) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    c.problem(where + "path", "cannot read rule-set file " + path);
    return;
  }
  if (format == "binary") {
    char header[4] = {};
    in.read(header, 4);
    if (in.gcount() != 4 || std::string_view(header, 3) != "SRS" || header[3] < 1 || header[3] > 3) {
      c.problem(where + "path", "not a binary rule-set file: " + path);
    }
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (Json::parse(text.str(), nullptr, false).is_discarded())
    c.problem(where + "path", "not a rule-set source file: " + path);
}

struct Tags {
  std::set<std::string> outbounds;
  std::set<std::string> dns_servers;
  std::set<std::string> rule_sets;
};

// Collects the tags a section defines, reporting missing and repeated ones.
void collect_tags(Checker& c, const Json* list, const std::string& section, std::set<std::string>& tags) {
  if (list == nullptr) return;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string where = section + "[" + std::to_string(i) + "].";
    if (!(*list)[i].is_object()) continue;  // reported by the section's own check
    const std::optional<std::string> tag = c.string((*list)[i], "tag", where, true);
    if (tag && !tags.insert(*tag).second) c.problem(where + "tag", "duplicate tag \"" + *tag + "\"");
  }
}

void reference(Checker& c, const std::optional<std::string>& tag, const std::set<std::string>& defined,
               const std::string& where, const char* what) {
  if (tag && !defined.contains(*tag)) c.problem(where, std::string(what) + " not found: " + *tag);
}

void check_dns(Checker& c, const Json& dns, const Tags& tags) {
  if (const Json* servers = c.array(dns, "servers", "dns.")) {
    for (std::size_t i = 0; i < servers->size(); ++i) {
      const std::string where = "dns.servers[" + std::to_string(i) + "].";
      const Json& server = (*servers)[i];
      if (!server.is_object()) {
        c.problem(where.substr(0, where.size() - 1), "expected an object");
        continue;
      }
      const std::optional<std::string> type = c.string(server, "type", where, true);
      c.one_of(type, kDnsTypes, where + "type", "DNS server type");
      if (type && *type != "local") c.string(server, "server", where, true);
      c.integer(server, "server_port", where, 1, 65535);
      if (auto path = c.string(server, "path", where); path && !path->starts_with('/')) {
        c.problem(where + "path", "must begin with /");
      }
      reference(c, c.string(server, "detour", where), tags.outbounds, where + "detour", "outbound");
      reference(c, c.string(server, "domain_resolver", where), tags.dns_servers, where + "domain_resolver",
                "DNS server");
      if (const Json* tls = c.object(server, "tls", where)) {
        c.boolean(*tls, "enabled", where + "tls.");
        c.string(*tls, "server_name", where + "tls.");
      }
    }
  }
  if (const Json* rules = c.array(dns, "rules", "dns.")) {
    for (std::size_t i = 0; i < rules->size(); ++i) {
      const std::string where = "dns.rules[" + std::to_string(i) + "].";
      const Json& rule = (*rules)[i];
      if (!rule.is_object()) {
        c.problem(where.substr(0, where.size() - 1), "expected an object");
        continue;
      }
      const std::string action = c.string(rule, "action", where).value_or("route");
      if (action != "route" && action != "reject")
        c.problem(where + "action", "unknown DNS rule action \"" + action + "\"");
      if (action == "route") {
        reference(c, c.string(rule, "server", where, true), tags.dns_servers, where + "server", "DNS server");
      }
      c.strings(rule, "domain_suffix", where);
      for (const std::string& set : c.strings(rule, "rule_set", where)) {
        reference(c, set, tags.rule_sets, where + "rule_set", "rule-set");
      }
    }
  }
  reference(c, c.string(dns, "final", "dns."), tags.dns_servers, "dns.final", "DNS server");
}

void check_inbounds(Checker& c, const Json& inbounds) {
  std::set<std::string> tags;
  for (std::size_t i = 0; i < inbounds.size(); ++i) {
    const std::string where = "inbounds[" + std::to_string(i) + "].";
    const Json& inbound = inbounds[i];
    if (!inbound.is_object()) {
      c.problem(where.substr(0, where.size() - 1), "expected an object");
      continue;
    }
    const std::optional<std::string> type = c.string(inbound, "type", where, true);
    c.one_of(type, kInboundTypes, where + "type", "inbound type");
    if (auto tag = c.string(inbound, "tag", where); tag && !tags.insert(*tag).second) {
      c.problem(where + "tag", "duplicate tag \"" + *tag + "\"");
    }
    if (type == "tun") {
      c.string(inbound, "interface_name", where);
      check_prefixes(c, inbound, "address", where);
      c.integer(inbound, "mtu", where, 576, 65535);
      c.boolean(inbound, "auto_route", where);
      c.boolean(inbound, "strict_route", where);
      c.one_of(c.string(inbound, "stack", where), kTunStacks, where + "stack", "TUN stack");
      c.string(inbound, "dns_mode", where);
    } else if (type == "mixed") {
      if (auto listen = c.string(inbound, "listen", where, true); listen && !valid_address(*listen)) {
        c.problem(where + "listen", "not an IP address: " + *listen);
      }
      c.integer(inbound, "listen_port", where, 0, 65535, true);
      // Logins of the proxy: [{"username", "password"}], both non-empty.
      if (const Json* users = c.array(inbound, "users", where)) {
        for (std::size_t u = 0; u < users->size(); ++u) {
          const std::string at = where + "users[" + std::to_string(u) + "].";
          if (!(*users)[u].is_object()) {
            c.problem(at.substr(0, at.size() - 1), "expected an object");
            continue;
          }
          for (const char* key : {"username", "password"}) {
            auto value = c.string((*users)[u], key, at, true);
            if (value && value->empty()) c.problem(at + key, "empty");
          }
        }
      }
    }
  }
}

void check_outbounds(Checker& c, const Json& outbounds, const Tags& tags) {
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    const std::string where = "outbounds[" + std::to_string(i) + "].";
    const Json& outbound = outbounds[i];
    if (!outbound.is_object()) {
      c.problem(where.substr(0, where.size() - 1), "expected an object");
      continue;
    }
    const std::optional<std::string> type = c.string(outbound, "type", where, true);
    if (!type) continue;
    if (kServerOutbounds.contains(*type)) {
      if (auto server = c.string(outbound, "server", where, true); server && server->empty()) {
        c.problem(where + "server", "empty");
      }
      c.integer(outbound, "server_port", where, 1, 65535, true);
    } else if (*type == "selector" || *type == "urltest") {
      for (const std::string& tag : c.strings(outbound, "outbounds", where)) {
        reference(c, tag, tags.outbounds, where + "outbounds", "outbound");
      }
    } else if (!kOtherOutbounds.contains(*type)) {
      c.problem(where + "type", "unknown outbound type \"" + *type + "\"");
    }
  }
}

void check_route(Checker& c, const Json& route, const Tags& tags) {
  reference(c, c.string(route, "final", "route."), tags.outbounds, "route.final", "outbound");
  c.boolean(route, "auto_detect_interface", "route.");
  reference(c, c.string(route, "default_domain_resolver", "route."), tags.dns_servers, "route.default_domain_resolver",
            "DNS server");
  if (const Json* sets = c.array(route, "rule_set", "route.")) {
    for (std::size_t i = 0; i < sets->size(); ++i) {
      const std::string where = "route.rule_set[" + std::to_string(i) + "].";
      const Json& set = (*sets)[i];
      if (!set.is_object()) {
        c.problem(where.substr(0, where.size() - 1), "expected an object");
        continue;
      }
      const std::optional<std::string> type = c.string(set, "type", where, true);
      const std::string format = c.string(set, "format", where).value_or("source");
      if (format != "binary" && format != "source")
        c.problem(where + "format", "unknown rule-set format \"" + format + "\"");
      if (type == "local") {
        if (auto path = c.string(set, "path", where, true)) check_rule_set_file(c, *path, format, where);
      } else if (type == "remote") {
        c.string(set, "url", where, true);
      } else if (type) {
        c.problem(where + "type", "unknown rule-set type \"" + *type + "\"");
      }
    }
  }
  if (const Json* rules = c.array(route, "rules", "route.")) {
    for (std::size_t i = 0; i < rules->size(); ++i) {
      const std::string where = "route.rules[" + std::to_string(i) + "].";
      const Json& rule = (*rules)[i];
      if (!rule.is_object()) {
        c.problem(where.substr(0, where.size() - 1), "expected an object");
        continue;
      }
      const std::string action = c.string(rule, "action", where).value_or("route");
      if (!kRouteActions.contains(action)) c.problem(where + "action", "unknown rule action \"" + action + "\"");
      if (action == "route")
        reference(c, c.string(rule, "outbound", where, true), tags.outbounds, where + "outbound", "outbound");
      check_prefixes(c, rule, "ip_cidr", where);
      c.strings(rule, "domain_suffix", where);
      c.boolean(rule, "ip_is_private", where);
      for (const std::string& set : c.strings(rule, "rule_set", where)) {
        reference(c, set, tags.rule_sets, where + "rule_set", "rule-set");
      }
    }
  }
}

}  // namespace

CheckedConfig check_config(const fs::path& path) {
  CheckedConfig out;
  Checker c(out.problems);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    c.problem(path.string(), "cannot read the configuration file");
    return out;
  }
  std::stringstream text;
  text << in.rdbuf();
  out.config = Json::parse(text.str(), nullptr, false);
  if (out.config.is_discarded()) {
    c.problem(path.string(), "not valid JSON");
    return out;
  }
  const Json& config = out.config;
  if (!config.is_object()) {
    c.problem(path.string(), "expected an object");
    return out;
  }

  const Json* outbounds = c.array(config, "outbounds", "");
  const Json* dns = c.object(config, "dns", "");
  const Json* route = c.object(config, "route", "");
  Tags tags;
  collect_tags(c, outbounds, "outbounds", tags.outbounds);
  if (dns != nullptr) collect_tags(c, c.array(*dns, "servers", "dns."), "dns.servers", tags.dns_servers);
  if (route != nullptr) collect_tags(c, c.array(*route, "rule_set", "route."), "route.rule_set", tags.rule_sets);
  if (const Json* log = c.object(config, "log", "")) {
    c.one_of(c.string(*log, "level", "log."), kLogLevels, "log.level", "log level");
  }
  if (dns != nullptr) check_dns(c, *dns, tags);
  if (const Json* inbounds = c.array(config, "inbounds", "")) check_inbounds(c, *inbounds);
  if (outbounds != nullptr) check_outbounds(c, *outbounds, tags);
  if (route != nullptr) check_route(c, *route, tags);
  if (const Json* experimental = c.object(config, "experimental", "")) {
    if (const Json* cache = c.object(*experimental, "cache_file", "experimental.")) {
      c.boolean(*cache, "enabled", "experimental.cache_file.");
      c.string(*cache, "path", "experimental.cache_file.");
    }
  }
  return out;
}

const Json* selected_outbound(const Json& config) {
  auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array() || outbounds->empty()) return nullptr;
  std::string final_tag;
  if (auto route = config.find("route"); route != config.end() && route->is_object()) {
    if (auto f = route->find("final"); f != route->end() && f->is_string()) final_tag = f->get<std::string>();
  }
  if (final_tag.empty()) return &outbounds->front();
  for (const Json& outbound : *outbounds) {
    if (outbound.is_object() && outbound.value("tag", "") == final_tag) return &outbound;
  }
  return nullptr;
}

}  // namespace pellix::standin
