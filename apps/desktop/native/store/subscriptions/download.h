#pragma once
// Subscription links: the address checks, the download with its redirects, and the traffic and
// expiry figures of the "subscription-userinfo" header.
//
// Only plain http and https addresses without credentials that lead to public servers are
// fetched. Redirects are followed here, not by the HTTP client, so every hop is checked again,
// and each request is pinned to the addresses its check approved: a name that answers with a
// public address for the check and a private one for the connection (DNS rebinding) is still
// only connected to the approved one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/json.h"
#include "platform/net/net.h"
#include "platform/result.h"
#include "platform/url/url.h"

namespace pellix::subscriptions {

using platform::net::IpAddress;

inline constexpr std::chrono::milliseconds kRequestTimeout{20'000};  // each request, whole
inline constexpr int kMaxRedirects = 3;                              // so at most 4 requests
inline constexpr std::size_t kMaxUrlBytes = 2048;                    // of the serialised address
inline constexpr std::size_t kMaxBodyBytes = 3'145'728;              // exactly this much passes
inline constexpr std::string_view kUserAgent = "Pellix/1.0 subscription-import";

// How a host is looked up and which addresses may be connected to. The program always uses
// built_in_net_policy(); tests pass their own to point names at servers on 127.0.0.1.
struct NetPolicy {
  // Every address of a domain name, for `port`; an error when the lookup fails.
  std::function<Result<std::vector<IpAddress>>(std::string_view host, std::uint16_t port)> lookup;
  // Whether a looked-up or literal address may be connected to.
  std::function<bool(const IpAddress&)> allowed;
};

// The system resolver and is_public_ip.
NetPolicy built_in_net_policy();

struct DownloadOptions {
  NetPolicy net = built_in_net_policy();
  std::chrono::milliseconds timeout = kRequestTimeout;
  platform::http::Proxy proxy = platform::http::Proxy::from_environment();
  std::vector<std::string> extra_root_certificates;  // tests' own CA
};

// An address that passed validate_subscription_url, with the addresses its host name resolved
// to (empty for an IP literal). A request to it connects only to those.
struct CheckedUrl {
  platform::url::Url url;
  std::vector<IpAddress> addresses;
};

// Unicode White_Space trimmed; a WHATWG absolute http or https address without user name or
// password, with a host, at most kMaxUrlBytes serialised; not "localhost", "*.localhost" or
// "*.local"; an IP literal allowed by the policy, or a name whose every address (looked up with
// the address's port, else 80 or 443) is allowed. The first failing check gives the text.
Result<CheckedUrl> validate_subscription_url(std::string_view text, const NetPolicy& policy);

// False for the unspecified, private, loopback, link-local, shared, benchmarking, documentation,
// multicast and reserved IPv4 blocks (192.0.0.0/16, 198.51.0.0/16 and 203.0.0.0/16 whole); for
// fc00::/7, fe80::/10 and fec0::/10; and for the IPv6 forms that carry a non-public IPv4
// address: IPv4-compatible ::/96 (:: and ::1 among them), IPv4-mapped ::ffff:0:0/96, NAT64
// 64:ff9b::/96 and 64:ff9b:1::/48, and 6to4 2002::/16. Every other IPv6 address is public.
bool is_public_ip(const IpAddress& address);

struct SubscriptionTraffic {
  std::uint64_t upload_bytes = 0;
  std::uint64_t download_bytes = 0;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const SubscriptionTraffic&, const SubscriptionTraffic&) = default;
};

struct SubscriptionUserinfo {
  std::optional<SubscriptionTraffic> traffic;  // only when upload, download and total all read
  std::optional<std::uint64_t> expire_at;      // Unix seconds; never 0
};

// "upload=1; download=2; total=3; expire=1700000000": parts split at ";", keys compared after
// ASCII lower-casing, values an optional "+" and decimal digits up to 2^64-1. A later part of
// the same key replaces an earlier one, an invalid value included (it removes the figure).
SubscriptionUserinfo parse_subscription_userinfo(std::string_view header);

struct FetchedSubscription {
  std::string url;      // the address finally fetched, serialised
  std::string content;  // UTF-8, leading U+FEFFs and surrounding white space removed
  SubscriptionUserinfo userinfo;
};

// {downloadBytes, totalBytes, uploadBytes}, or null.
Json traffic_json(const std::optional<SubscriptionTraffic>& traffic);
// {content, expireAt, traffic, url}: the answer of fetch_subscription.
Json to_json(const FetchedSubscription& fetched);

// Validates `url`, then GETs it, following up to kMaxRedirects redirects itself (each new
// address validated again), every request with its own whole-request time limit, and reads the
// body (at most kMaxBodyBytes, UTF-8). Runs in a task: it blocks on lookups and the network.
Result<FetchedSubscription> download_subscription(std::string_view url, const DownloadOptions& options = {});

}  // namespace pellix::subscriptions
