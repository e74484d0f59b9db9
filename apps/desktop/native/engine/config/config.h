#pragma once
// The sing-box configuration (`SingBoxConfig`) for one resolved line: a TUN inbound, three DNS
// servers, the line's outbounds and a direct one, and a route whose default is the line's proxy
// outbound. With smart routing on, domestic domains (installation data) and domestic IPv4
// networks (the route list) go out directly and domestic domains resolve through the domestic
// resolver; the rule set `geosite-cn.srs` joins in when it is large enough.
//
// Every object is a generic JSON object, so `dump(2)` lists every key in ascending byte order,
// the line's own outbound objects included. Keeps no state, writes no file; with smart routing
// off it touches no file at all.
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_paths.h"
#include "platform/json.h"
#include "platform/result.h"
#include "settings.h"

namespace pellix::engine {

// `node` is the `ProxyNode` as sent: only `proxyTag` (a text, else "proxy") and `outbounds`
// (which must hold an item tagged with the proxy tag) are read.
Result<Json> build_singbox_config(const platform::AppPaths& paths, const Settings& settings, const Json& node,
                                  bool smart_split);

// False for an item tagged "direct" or "dns-out" or of type "dns" (exact comparisons); true for
// everything else, items that are not objects included.
bool is_proxy_outbound(const Json& outbound);

// Deep copies of the items of `items` (an array) that pass is_proxy_outbound, in order.
std::vector<Json> collect_proxy_outbounds(const Json& items);

// The items of `items` (an array) that are strings, in order; duplicates and empty ones stay.
std::vector<std::string> collect_string_items(const Json& items);

// The lines of `text` (split at line feeds, a final one starting no line), trimmed of Unicode
// White_Space, without empty lines and lines that begin with "#"; duplicates stay.
std::vector<std::string> read_rule_lines(std::string_view text);

}  // namespace pellix::engine
