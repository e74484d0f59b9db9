#include "engine/config/config.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "engine/config/messages.h"
#include "platform/utf8.h"
#include "platform/white_space.h"
#include "store/file_io.h"
#include "store/paths.h"
#include "store/rules/rules.h"

namespace pellix::engine {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultProxyTag = "proxy";
constexpr std::string_view kDomainsResource = "route-rules/domestic-domains.json";
constexpr std::string_view kRouteListResource = "route-rules/sing-box/chnroutes.txt";
constexpr std::string_view kRuleSetTag = "geosite-cn";

bool string_member_is(const Json& item, const char* key, std::string_view value) {
  if (!item.is_object()) return false;
  auto found = item.find(key);
  return found != item.end() && found->is_string() && found->get_ref<const std::string&>() == value;
}

// An upper bound of the lines of `text`, to reserve for them.
std::size_t line_count(std::string_view text) { return std::size_t(std::count(text.begin(), text.end(), '\n')) + 1; }

// Calls `take` with each line of `text` (split at line feeds, a final one starting no line),
// trimmed of Unicode White_Space, that is neither empty nor begins with "#".
template <class Take>
void for_each_rule_line(std::string_view text, Take&& take) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = platform::trim_white_space(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && !line.starts_with('#')) take(line);
  }
}

Json to_array(std::vector<std::string> items) {
  Json array = Json::array();
  auto& out = array.get_ref<Json::array_t&>();
  out.reserve(items.size());
  for (std::string& item : items) out.emplace_back(std::move(item));
  return array;
}

// The installation's domestic domains: `domainSuffix` of route-rules/domestic-domains.json.
Result<Json> domestic_domains(const platform::AppPaths& paths) {
  Result<fs::path> file = store::resolve_resource(paths, kDomainsResource);
  if (!file) return fail(file.error());
  Result<std::string> bytes = store::read_file_or_error(*file);
  if (!bytes) return fail(bytes.error());
  // The reader would stop at a NUL and take what came before it for the whole text.
  if (bytes->find('\0') != std::string::npos) return fail(std::string(messages::kJsonNulByte));
  // The reader would skip a leading byte-order mark, which is not the white space a JSON text
  // may start with.
  if (bytes->starts_with(kByteOrderMark)) return fail(std::string(messages::kJsonByteOrderMark));
  Json root;
  try {
    root = Json::parse(*bytes);
  } catch (const Json::exception& error) {
    return fail(error.what());
  }
  if (!root.is_object()) return fail(std::string(messages::kDomainsInvalid));
  auto suffixes = root.find("domainSuffix");
  if (suffixes == root.end() || !suffixes->is_array()) return fail(std::string(messages::kDomainsInvalid));
  return to_array(collect_string_items(*suffixes));
}

// The networks of the rules folder's route list, or of the installation copy when the rules
// folder has none at all. A rules-folder file that exists is used whatever it holds.
Result<Json> domestic_networks(const platform::AppPaths& paths) {
  Result<fs::path> rules = store::rules_dir(paths);
  if (!rules) return fail(rules.error());
  fs::path file = *rules / rules::kChnroutesFile;
  std::error_code ec;
  (void)fs::status(file, ec);  // links followed: a dangling one counts as missing
  if (ec) {
    Result<fs::path> bundled = store::resolve_resource(paths, kRouteListResource);
    if (!bundled) return fail(bundled.error());
    file = std::move(*bundled);
  }
  std::optional<std::string> text = store::read_whole_file(file);
  if (!text || !platform::utf8::is_valid(*text) || !rules::validate_chnroutes(*text)) {
    return fail(std::string(messages::kRouteListInvalid));
  }
  // read_rule_lines, straight into the array: thousands of lines, each copied once.
  Json networks = Json::array();
  auto& items = networks.get_ref<Json::array_t&>();
  items.reserve(line_count(*text));
  for_each_rule_line(*text, [&](std::string_view line) { items.emplace_back(line); });
  return networks;
}

Json rule_set_reference() { return Json::array({kRuleSetTag}); }

}  // namespace

bool is_proxy_outbound(const Json& outbound) {
  return !string_member_is(outbound, "tag", "direct") && !string_member_is(outbound, "tag", "dns-out") &&
         !string_member_is(outbound, "type", "dns");
}

std::vector<Json> collect_proxy_outbounds(const Json& items) {
  std::vector<Json> kept;
  for (const Json& item : items) {
    if (is_proxy_outbound(item)) kept.push_back(item);
  }
  return kept;
}

std::vector<std::string> collect_string_items(const Json& items) {
  std::vector<std::string> kept;
  for (const Json& item : items) {
    if (item.is_string()) kept.push_back(item.get<std::string>());
  }
  return kept;
}

std::vector<std::string> read_rule_lines(std::string_view text) {
  std::vector<std::string> lines;
  lines.reserve(line_count(text));
  for_each_rule_line(text, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

Result<Json> build_singbox_config(const platform::AppPaths& paths, const Settings& settings, const Json& node,
                                  bool smart_split) {
  std::string proxy_tag(kDefaultProxyTag);
  if (node.is_object()) {
    auto tag = node.find("proxyTag");
    if (tag != node.end() && tag->is_string()) proxy_tag = tag->get<std::string>();
  }

  // The test looks at the line's own items, before the direct and DNS ones are dropped.
  const Json* items = nullptr;
  if (node.is_object()) {
    auto found = node.find("outbounds");
    if (found != node.end() && found->is_array()) items = &*found;
  }
  bool has_proxy = false;
  if (items != nullptr) {
    for (const Json& item : *items) has_proxy = has_proxy || string_member_is(item, "tag", proxy_tag);
  }
  if (!has_proxy) return fail(std::string(messages::kNoProxyOutbound));

  Json outbounds = Json::array();
  for (Json& item : collect_proxy_outbounds(*items)) outbounds.push_back(std::move(item));
  outbounds.push_back({{"tag", "direct"}, {"type", "direct"}});

  Json route_rules = Json::array(), dns_rules = Json::array(), rule_sets = Json::array();
  if (smart_split) {
    Result<Json> domains = domestic_domains(paths);
    if (!domains) return fail(domains.error());
    Result<Json> networks = domestic_networks(paths);
    if (!networks) return fail(networks.error());
    route_rules.push_back({{"action", "route"}, {"domain_suffix", *domains}, {"outbound", "direct"}});
    route_rules.push_back({{"action", "route"}, {"ip_cidr", std::move(*networks)}, {"outbound", "direct"}});
    dns_rules.push_back({{"action", "route"}, {"domain_suffix", std::move(*domains)}, {"server", "cn-dns"}});

    Result<fs::path> rules = store::rules_dir(paths);
    if (!rules) return fail(rules.error());
    const fs::path rule_set = *rules / rules::kGeositeFile;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(rule_set, ec);  // a folder has no size of its own
    if (!ec && size >= rules::kGeositeMinBytes) {
      std::string path = rule_set.string();
      if (!platform::utf8::is_valid(path)) return fail(std::string(messages::kRulesPathNotText));
      rule_sets.push_back({{"format", "binary"}, {"path", std::move(path)}, {"tag", kRuleSetTag}, {"type", "local"}});
      route_rules.push_back({{"action", "route"}, {"outbound", "direct"}, {"rule_set", rule_set_reference()}});
      dns_rules.push_back({{"action", "route"}, {"rule_set", rule_set_reference()}, {"server", "cn-dns"}});
    }
  }
  route_rules.push_back({{"action", "route"}, {"ip_is_private", true}, {"outbound", "direct"}});

  const auto doh = [](const std::string& server, const std::string& tls_name) {
    return Json{{"path", "/dns-query"},
                {"server", server},
                {"server_port", 443},
                {"tls", {{"enabled", true}, {"server_name", tls_name}}},
                {"type", "https"}};
  };
  Json cn_dns = doh(settings.domestic_doh_server, settings.domestic_doh_server);
  cn_dns["domain_resolver"] = "local-dns";
  cn_dns["tag"] = "cn-dns";
  Json proxy_dns = doh(settings.foreign_doh_server, settings.foreign_doh_tls_name);
  proxy_dns["detour"] = proxy_tag;
  proxy_dns["tag"] = "proxy-dns";

  return Json{
      {"dns",
       {{"final", "proxy-dns"},
        {"rules", std::move(dns_rules)},
        {"servers",
         Json::array({Json{{"tag", "local-dns"}, {"type", "local"}}, std::move(cn_dns), std::move(proxy_dns)})}}},
      {"experimental", {{"cache_file", {{"enabled", true}}}}},
      {"inbounds", Json::array({Json{{"address", Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
                                     {"auto_route", true},
                                     {"dns_mode", "hijack"},
                                     {"interface_name", "KeloVPN"},
                                     {"mtu", 1400},
                                     {"stack", "gvisor"},
                                     {"strict_route", true},
                                     {"tag", "tun-in"},
                                     {"type", "tun"}}})},
      {"log", {{"level", "info"}}},
      {"outbounds", std::move(outbounds)},
      {"route",
       {{"auto_detect_interface", true},
        {"default_domain_resolver", "local-dns"},
        {"final", proxy_tag},
        {"rule_set", std::move(rule_sets)},
        {"rules", std::move(route_rules)}}},
  };
}

}  // namespace pellix::engine
