#pragma once
// The stored subscription (subscription.bin): saving the page's lines, the summaries the page
// sees, and the once-a-day refresh of traffic and expiry.
//
// The record is one JSON object written compact with its keys in ascending byte order:
//   expireAt           unsigned integer or null
//   nodes              the page's ProxyNode objects, unchanged
//   traffic            whatever the page sent, a downloaded SubscriptionTraffic, or null
//   updatedAt          RFC 3339 time of the save
//   url                the address as the page passed it
//   userinfoCheckedAt  Unix seconds of the last successful refresh; absent after a save
// Readers accept any JSON in the file and look each key up without trusting its type.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/app_paths.h"
#include "platform/json.h"
#include "platform/result.h"
#include "store/subscriptions/download.h"

namespace pellix::subscriptions {

inline constexpr std::size_t kMaxNodes = 500;
// A record still lacking traffic or expiry is refreshed once this many seconds have passed since
// the last successful refresh.
inline constexpr std::uint64_t kRefreshAfterSecs = 86'400;

// Checks the lines (1 to kMaxNodes; each an object whose `outbounds` is a non-empty array whose
// first element has a non-empty text `server` and an unsigned integer `server_port` above 0),
// then replaces the stored record with a new one and answers its summary. Nothing is written
// when a check fails. `nodes` is the page's array; traffic and expireAt are absent when the
// page sent null.
Result<Json> save_subscription(const platform::AppPaths& paths, const std::string& url, const Json& nodes,
                               const std::optional<Json>& traffic, std::optional<std::uint64_t> expire_at);

// {configured, expireAt, host, nodes, traffic, updatedAt} of a record, or of nothing stored.
Json subscription_summary(const std::optional<Json>& record);

// One {id: "direct:" + id, name, region} per element, in order; an empty array for a non-array.
Json node_summaries(const Json& nodes);

struct RefreshOptions {
  DownloadOptions download;
  std::function<std::uint64_t()> now;  // Unix seconds; store::unix_secs when empty
};

// The summary of the stored record, after downloading its traffic and expiry again when either
// is missing and the last refresh is at least kRefreshAfterSecs old. Never fails: a failed
// download changes nothing and is tried again next time. When the record was saved anew or
// removed while the download ran, the newer state stays on disk and is what is answered.
Json get_subscription(const platform::AppPaths& paths, const RefreshOptions& options = {});

}  // namespace pellix::subscriptions
