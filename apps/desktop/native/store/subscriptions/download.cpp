#include "store/subscriptions/download.h"

#include <algorithm>
#include <utility>

#include "platform/decimal.h"
#include "platform/utf8.h"
#include "platform/white_space.h"
#include "store/subscriptions/messages.h"

namespace pellix::subscriptions {
namespace http = platform::http;
namespace net = platform::net;
namespace url = platform::url;

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Header values are taken only when every byte is a visible ASCII character or a tab.
bool is_visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::uint16_t port_of(const url::Url& address) {
  if (auto port = address.port_number()) return *port;
  return address.scheme() == "https" ? 443 : 80;
}

using platform::parse_unsigned;
using platform::trim_white_space;

// The pins of a checked address: its host name to the approved addresses. The client may also
// look the name up without a trailing dot, so both spellings are pinned.
std::vector<http::PinnedHost> pins_for(const CheckedUrl& checked) {
  std::vector<http::PinnedHost> pins;
  if (checked.addresses.empty()) return pins;  // an IP literal: nothing to resolve
  std::vector<std::string> addresses;
  for (const IpAddress& address : checked.addresses) addresses.push_back(net::to_string(address));
  const std::uint16_t port = port_of(checked.url);
  std::string host = checked.url.hostname();
  pins.push_back({host, port, addresses});
  if (host.size() > 1 && host.ends_with('.')) {
    host.pop_back();
    pins.push_back({std::move(host), port, std::move(addresses)});
  }
  return pins;
}

std::string status_text(int status) {
  return std::string(messages::kHttpStatusPrefix) + std::to_string(status) + std::string(messages::kHttpStatusSuffix);
}

// Every leading U+FEFF removed, then white space at both ends.
std::string_view content_of(std::string_view body) {
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
  return trim_white_space(body);
}

bool all_zero(const std::array<std::uint8_t, 16>& b, std::size_t from, std::size_t to) {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to),
                     [](std::uint8_t x) { return x == 0; });
}

// The IPv4 address an IPv6 address stands for, for the forms that embed one.
std::optional<IpAddress> carried_ipv4(const IpAddress& address) {
  const auto& b = address.bytes;
  // ::/96, IPv4-compatible (:: and ::1 included: 0.0.0.0 and 0.0.0.1), and ::ffff:0:0/96, mapped.
  if (all_zero(b, 0, 12) || (all_zero(b, 0, 10) && b[10] == 0xFF && b[11] == 0xFF))
    return IpAddress::v4(b[12], b[13], b[14], b[15]);
  // 64:ff9b::/96, the well-known NAT64 prefix: the address in the last 32 bits.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && all_zero(b, 4, 12))
    return IpAddress::v4(b[12], b[13], b[14], b[15]);
  // 64:ff9b:1::/48, the local-use NAT64 prefix, in the /48 layout of RFC 6052: bits 48-63 and,
  // after the reserved octet of bits 64-71, bits 72-87.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0x00 && b[5] == 0x01)
    return IpAddress::v4(b[6], b[7], b[9], b[10]);
  // 2002::/16, 6to4: the relay's IPv4 address in bits 16-47.
  if (b[0] == 0x20 && b[1] == 0x02) return IpAddress::v4(b[2], b[3], b[4], b[5]);
  return std::nullopt;
}

}  // namespace

NetPolicy built_in_net_policy() { return {&net::lookup_host, &is_public_ip}; }

bool is_public_ip(const IpAddress& address) {
  const auto& b = address.bytes;
  if (address.is_v4()) {
    const unsigned a0 = b[0], a1 = b[1], a2 = b[2];
    const bool reserved = a0 == 0 || a0 == 10 || a0 == 127 || a0 >= 224 || (a0 == 169 && a1 == 254) ||
                          (a0 == 172 && a1 >= 16 && a1 <= 31) || (a0 == 192 && a1 == 0) ||
                          (a0 == 192 && a1 == 88 && a2 == 99) || (a0 == 192 && a1 == 168) ||
                          (a0 == 198 && (a1 == 18 || a1 == 19)) || (a0 == 198 && a1 == 51) || (a0 == 203 && a1 == 0) ||
                          (a0 == 100 && a1 >= 64 && a1 <= 127);
    return !reserved;
  }
  // Forms that carry an IPv4 address are judged by it: a router or relay on the way (NAT64, a
  // 6to4 relay, a dual-stack host) delivers them to that IPv4 address.
  if (std::optional<IpAddress> carried = carried_ipv4(address)) return is_public_ip(*carried);
  if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // fec0::/10, site-local
  return true;
}

Result<CheckedUrl> validate_subscription_url(std::string_view text, const NetPolicy& policy) {
  std::optional<url::Url> parsed = url::parse(trim_white_space(text));
  if (!parsed) return fail(std::string(messages::kInvalidUrl));
  const url::Url& address = *parsed;
  const std::string scheme = address.scheme();
  const url::HostKind kind = address.host_kind();
  const bool has_host = kind == url::HostKind::domain || kind == url::HostKind::ipv4 || kind == url::HostKind::ipv6;
  if ((scheme != "http" && scheme != "https") || !address.username().empty() || !address.password().empty() ||
      !has_host || address.href().size() > kMaxUrlBytes) {
    return fail(std::string(messages::kBadScheme));
  }

  const std::string host_text = address.hostname();
  std::string_view bare = host_text;
  if (bare.starts_with('[')) bare.remove_prefix(1);
  if (bare.ends_with(']')) bare.remove_suffix(1);
  const std::string host = ascii_lower(bare);
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) {
    return fail(std::string(messages::kNotPublic));
  }

  if (kind == url::HostKind::ipv4 || kind == url::HostKind::ipv6) {
    std::optional<IpAddress> literal = net::parse_ip(host);
    if (!literal || !policy.allowed(*literal)) return fail(std::string(messages::kNotPublic));
    return CheckedUrl{address, {}};
  }

  Result<std::vector<IpAddress>> found = policy.lookup(host, port_of(address));
  if (!found) return fail(std::string(messages::kLookupFailed));
  if (found->empty() || !std::ranges::all_of(*found, policy.allowed)) {
    return fail(std::string(messages::kNotPublic));
  }
  return CheckedUrl{address, std::move(*found)};
}

SubscriptionUserinfo parse_subscription_userinfo(std::string_view header) {
  std::optional<std::uint64_t> upload, download, total, expire;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(header.find(';', start), header.size());
    const std::string_view part = trim_white_space(header.substr(start, end - start));
    if (const std::size_t equals = part.find('='); equals != std::string_view::npos) {
      const std::string key = ascii_lower(trim_white_space(part.substr(0, equals)));
      const std::optional<std::uint64_t> value = parse_unsigned(trim_white_space(part.substr(equals + 1)));
      if (key == "upload") upload = value;
      else if (key == "download") download = value;
      else if (key == "total") total = value;
      else if (key == "expire") expire = value == 0 ? std::nullopt : value;
    }
    if (end == header.size()) break;
    start = end + 1;
  }
  SubscriptionUserinfo info;
  if (upload && download && total) info.traffic = SubscriptionTraffic{*upload, *download, *total};
  info.expire_at = expire;
  return info;
}

Json traffic_json(const std::optional<SubscriptionTraffic>& traffic) {
  if (!traffic) return nullptr;
  return Json{{"downloadBytes", traffic->download_bytes},
              {"totalBytes", traffic->total_bytes},
              {"uploadBytes", traffic->upload_bytes}};
}

Json to_json(const FetchedSubscription& fetched) {
  return Json{{"content", fetched.content},
              {"expireAt", fetched.userinfo.expire_at ? Json(*fetched.userinfo.expire_at) : Json(nullptr)},
              {"traffic", traffic_json(fetched.userinfo.traffic)},
              {"url", fetched.url}};
}

Result<FetchedSubscription> download_subscription(std::string_view address, const DownloadOptions& options) {
  http::ClientOptions client_options;
  client_options.timeout = options.timeout;
  client_options.follow_redirects = false;
  client_options.user_agent = std::string(kUserAgent);
  client_options.proxy = options.proxy;
  client_options.extra_root_certificates = options.extra_root_certificates;
  http::Expected<http::Client> client = http::Client::create(std::move(client_options));
  if (!client) return fail(client.error().display());

  Result<CheckedUrl> current = validate_subscription_url(address, options.net);
  if (!current) return fail(std::move(current.error()));

  for (int attempt = 0;; ++attempt) {
    http::Request request;
    request.url = current->url.href();
    request.max_body_bytes = kMaxBodyBytes;
    request.pinned_hosts = pins_for(*current);
    http::Expected<http::Response> response = client->send(std::move(request));
    if (!response) return fail(std::string(messages::kNoResponse));
    const int status = response->status();

    if (status >= 300 && status <= 399) {
      if (attempt == kMaxRedirects) return fail(std::string(messages::kTooManyRedirects));
      std::optional<std::string_view> location = response->header("Location");
      if (!location || !is_visible_ascii(*location)) return fail(std::string(messages::kBadRedirect));
      std::optional<url::Url> next = url::parse(*location, &current->url);
      if (!next) return fail(std::string(messages::kBadRedirect));
      current = validate_subscription_url(next->href(), options.net);
      if (!current) return fail(std::move(current.error()));
      continue;  // the redirect's own body is never read
    }
    if (status < 200 || status > 299) return fail(status_text(status));

    SubscriptionUserinfo userinfo;
    if (auto header = response->header("subscription-userinfo"); header && is_visible_ascii(*header)) {
      userinfo = parse_subscription_userinfo(*header);
    }
    http::Expected<std::string> body = std::move(*response).body();
    if (!body) {
      return fail(std::string(body.error().kind == http::Error::Kind::body_too_large ? messages::kTooLarge
                                                                                     : messages::kReadFailed));
    }
    if (body->size() > kMaxBodyBytes) return fail(std::string(messages::kTooLarge));
    if (!platform::utf8::is_valid(*body)) return fail(std::string(messages::kNotUtf8));
    return FetchedSubscription{current->url.href(), std::string(content_of(*body)), userinfo};
  }
}

}  // namespace pellix::subscriptions
