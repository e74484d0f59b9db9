#include "store/subscriptions/store.h"

#include <mutex>
#include <utility>

#include "platform/url/url.h"
#include "store/clock.h"
#include "store/paths.h"
#include "store/protected_file.h"
#include "store/subscriptions/messages.h"
#include "store/subscriptions/subscriptions.h"

namespace pellix::subscriptions {
namespace fs = std::filesystem;

namespace {

// Every change of subscription.bin made by this process takes this lock: the save, the
// refresh's write, the removal, and every load, since a load may copy the legacy file forward.
// A load between the removal's two deletions would otherwise find the legacy copy still there
// and bring the removed record back. The refresh checks under it that the file still holds what
// it loaded before it writes, so a record saved or removed during its download is never
// overwritten by the older one.
std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

// The caller holds store_lock().
std::optional<std::string> load_payload_locked(const platform::AppPaths& paths) {
  return store::read_protected_migrating(paths, kSubscriptionFile);
}

std::optional<std::string> load_payload(const platform::AppPaths& paths) {
  std::lock_guard guard(store_lock());
  return load_payload_locked(paths);
}

std::optional<Json> parse_record(const std::optional<std::string>& payload) {
  if (!payload) return std::nullopt;
  return parse_json(*payload);
}

std::string compact(const Json& record) {
  // Every text in the record came from a JSON parser, so it is UTF-8; replace keeps dump from
  // throwing should that ever change.
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The caller holds store_lock().
Status write_record(const platform::AppPaths& paths, const Json& record) {
  Result<fs::path> folder = store::app_data_dir(paths);
  if (!folder) return fail(std::move(folder.error()));
  return store::write_protected(*folder / kSubscriptionFile, compact(record));
}

const Json* member(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto found = record.find(key);
  return found == record.end() ? nullptr : &*found;
}

Json value_or_null(const Json& record, const char* key) {
  const Json* value = member(record, key);
  return value != nullptr ? *value : Json(nullptr);
}

bool missing_or_null(const Json& record, const char* key) {
  const Json* value = member(record, key);
  return value == nullptr || value->is_null();
}

std::string host_of(const Json& record) {
  const Json* address = member(record, "url");
  if (address == nullptr || !address->is_string()) return {};
  std::optional<platform::url::Url> parsed = platform::url::parse(address->get_ref<const std::string&>());
  return parsed ? parsed->hostname() : std::string();
}

// The text at `key` when it is one.
const std::string* text_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

Status check_node(const Json& node) {
  const Json* outbounds = member(node, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array() || outbounds->empty()) {
    return fail(std::string(messages::kIncompleteNode));
  }
  const Json& first = outbounds->front();
  const std::string* server = text_member(first, "server");
  const Json* port = member(first, "server_port");
  // is_number_unsigned: digits alone as written; a sign, fraction or exponent reads otherwise.
  if (server == nullptr || server->empty() || port == nullptr || !port->is_number_unsigned() ||
      port->get<std::uint64_t>() == 0) {
    return fail(std::string(messages::kNodeWithoutServer));
  }
  return {};
}

// Refresh when traffic or expiry is missing, the last refresh is a day old (never refreshed
// counts as refreshed at the epoch) and there is an address to refresh from.
bool refresh_due(const Json& record, std::uint64_t now) {
  if (!record.is_object()) return false;
  if (!missing_or_null(record, "traffic") && !missing_or_null(record, "expireAt")) return false;
  if (text_member(record, "url") == nullptr) return false;
  std::uint64_t age = now;
  if (const Json* checked = member(record, "userinfoCheckedAt"); checked != nullptr) {
    std::optional<std::uint64_t> at;
    if (checked->is_number_unsigned()) at = checked->get<std::uint64_t>();
    else if (checked->is_number_integer() && checked->get<std::int64_t>() >= 0) {
      at = static_cast<std::uint64_t>(checked->get<std::int64_t>());  // written with a sign: "-0"
    }
    if (at) age = *at > now ? 0 : now - *at;
  }
  return age >= kRefreshAfterSecs;
}

}  // namespace

std::optional<Json> load_subscription(const platform::AppPaths& paths) { return parse_record(load_payload(paths)); }

Status delete_subscription(const platform::AppPaths& paths) {
  std::lock_guard guard(store_lock());
  return store::remove_protected(paths, kSubscriptionFile);
}

Json node_summaries(const Json& nodes) {
  Json summaries = Json::array();
  if (!nodes.is_array()) return summaries;
  for (const Json& node : nodes) {
    const std::string* id = text_member(node, "id");
    const std::string* name = text_member(node, "name");
    const std::string* region = text_member(node, "region");
    summaries.push_back(Json{{"id", std::string(kSubscriptionLinePrefix) + (id != nullptr ? *id : std::string())},
                             {"name", name != nullptr ? *name : std::string(messages::kDefaultNodeName)},
                             {"region", region != nullptr ? *region : std::string()}});
  }
  return summaries;
}

Json subscription_summary(const std::optional<Json>& record) {
  if (!record) {
    return Json{{"configured", false},    {"expireAt", nullptr}, {"host", ""},
                {"nodes", Json::array()}, {"traffic", nullptr},  {"updatedAt", nullptr}};
  }
  const Json* nodes = member(*record, "nodes");
  return Json{{"configured", true},
              {"expireAt", value_or_null(*record, "expireAt")},
              {"host", host_of(*record)},
              {"nodes", nodes != nullptr ? node_summaries(*nodes) : Json::array()},
              {"traffic", value_or_null(*record, "traffic")},
              {"updatedAt", value_or_null(*record, "updatedAt")}};
}

Result<Json> save_subscription(const platform::AppPaths& paths, const std::string& url, const Json& nodes,
                               const std::optional<Json>& traffic, std::optional<std::uint64_t> expire_at) {
  const std::size_t count = nodes.is_array() ? nodes.size() : 0;
  if (count < 1 || count > kMaxNodes) return fail(std::string(messages::kBadNodeCount));
  for (const Json& node : nodes) {
    if (Status checked = check_node(node); !checked) return fail(std::move(checked.error()));
  }
  Json record{{"expireAt", expire_at ? Json(*expire_at) : Json(nullptr)},
              {"nodes", nodes},
              {"traffic", traffic ? *traffic : Json(nullptr)},
              {"updatedAt", store::now_rfc3339()},
              {"url", url}};
  {
    std::lock_guard guard(store_lock());
    if (Status written = write_record(paths, record); !written) return fail(std::move(written.error()));
  }
  return subscription_summary(record);
}

Json get_subscription(const platform::AppPaths& paths, const RefreshOptions& options) {
  const std::optional<std::string> payload = load_payload(paths);
  std::optional<Json> record = parse_record(payload);
  const std::uint64_t now = options.now ? options.now() : store::unix_secs();
  if (!record || !refresh_due(*record, now)) return subscription_summary(record);

  Result<FetchedSubscription> fetched =
      download_subscription((*record)["url"].get_ref<const std::string&>(), options.download);
  if (!fetched) return subscription_summary(record);  // tried again at the next call

  (*record)["traffic"] = traffic_json(fetched->userinfo.traffic);
  (*record)["expireAt"] = fetched->userinfo.expire_at ? Json(*fetched->userinfo.expire_at) : Json(nullptr);
  (*record)["userinfoCheckedAt"] = now;
  {
    std::lock_guard guard(store_lock());
    std::optional<std::string> on_disk = load_payload_locked(paths);
    // Saved anew or removed while the download ran: that state is newer than ours, so it stays,
    // and the page is told what is stored now rather than what was stored before.
    if (on_disk != payload) return subscription_summary(parse_record(on_disk));
    (void)write_record(paths, *record);  // a failed write still answers the refreshed figures
  }
  return subscription_summary(record);
}

}  // namespace pellix::subscriptions
