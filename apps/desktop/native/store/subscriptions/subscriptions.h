#pragma once
// The stored subscription as the rest of the program reaches it: the engine reads its lines with
// load_subscription, and removing the subscription deletes its file with delete_subscription.
#include <optional>
#include <string_view>

#include "platform/app_paths.h"
#include "platform/json.h"
#include "platform/result.h"

namespace pellix::subscriptions {

// The protected file holding the record, in the application data folder (and, from older
// builds, in the legacy folder).
inline constexpr std::string_view kSubscriptionFile = "subscription.bin";

// What the id of a stored subscription's line begins with, as the page and DesktopState's
// active_node carry it (case-sensitive, the colon included); any other id is an account line's.
inline constexpr std::string_view kSubscriptionLinePrefix = "direct:";

// The stored record as whatever JSON value the file holds (callers check its shape), or nullopt
// when there is none: no file here or in the legacy folder, unreadable, not unprotectable, not
// JSON. A legacy copy is migrated forward on the way, in turn with the store's writes and
// removal, so a load never copies forward a file that a removal is deleting.
std::optional<Json> load_subscription(const platform::AppPaths& paths);

// Deletes subscription.bin from the application data folder and from the legacy folder (each
// when present). Takes turns with the store's own writes, so a refresh whose download was still
// running cannot write the removed record back afterwards. Errors: the data folder's error text
// or the system's text of a failed deletion.
Status delete_subscription(const platform::AppPaths& paths);

}  // namespace pellix::subscriptions
