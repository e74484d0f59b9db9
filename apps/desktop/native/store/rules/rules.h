#pragma once
// The route-rule files of smart routing: `geosite-cn.srs` (a binary rule set of domestic domains
// that the core reads itself) and `chnroutes.txt` (domestic IPv4 networks, one CIDR a line), kept
// in the rules folder; their installation copies; their downloads; and `rules-manifest.json` in
// the application data folder, which records the last installation or download.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/app_paths.h"
#include "platform/json.h"
#include "platform/result.h"
#include "settings.h"

namespace pellix::rules {

inline constexpr std::string_view kGeositeFile = "geosite-cn.srs";
inline constexpr std::string_view kChnroutesFile = "chnroutes.txt";
inline constexpr std::string_view kManifestFile = "rules-manifest.json";
// Below these sizes a rule file does not count as there.
inline constexpr std::uintmax_t kGeositeMinBytes = 2048;
inline constexpr std::uintmax_t kChnroutesMinBytes = 1024;
// The longest download accepted; exactly this many bytes pass.
inline constexpr std::size_t kMaxDownloadBytes = 52'428'800;
// A download manifest at most this many seconds old spares a run that is not forced.
inline constexpr std::int64_t kCacheSeconds = 86'399;

// True when both rule files in `rules_folder` (links followed) are regular files of at least
// their minimum size. The content is not looked at.
bool rules_ready(const std::filesystem::path& rules_folder);

// Whether a downloaded geosite-cn.srs may replace the rule file: the core's own reader and
// matcher (srs::load) take it, so a file installed here is one the core starts with, and one
// refused (damaged, over the reader's bounds on sizes and counts, or holding an item type or a
// pattern the core cannot match) would have stopped smart routing from starting.
bool rule_set_accepted(std::string_view bytes);

// Whether `text` is a valid route list: after trimming each line of Unicode White_Space, every
// line that is neither empty nor begins with "#" is a canonical dotted quad ("192.0.2.0", no
// leading zeros), "/", and a prefix of 0 to 32 (digits, optionally after one "+", leading zeros
// allowed); and at least 1000 such lines. Takes bytes: an ill-formed UTF-8 sequence is judged as
// the U+FFFD it decodes to, harmless inside a comment line and fatal in an address line.
bool validate_chnroutes(std::string_view text);

// What a run of the updater ended with; `updated_at` is the manifest's `updatedAt` as it is
// (text, number, any JSON value or null) or the text just written.
struct RuleUpdateResult {
  bool reused_cache = false;
  Json updated_at;

  Json to_json() const { return Json{{"reusedCache", reused_cache}, {"updatedAt", updated_at}}; }
};

// Installs the rule files from the installation copies when they are not ready, then (unless
// `force` is false and the download manifest is under a day old) downloads both files from
// their sources, primary then fallback, and replaces them only when both arrived. A download
// counts only when it has the file's minimum size and content: a rule set the core loads
// (geosite-cn.srs, judged by the core's own reader, srs::load), a valid route list (chnroutes.txt). Every file written
// (rule files, their installation copies, the manifest) goes to a sibling, is synced and renamed into place, mode 0600.
// Runs of the whole process are serialised: a second caller waits for the first to finish, so two runs never write the
// same download siblings and manifest at once (and a run that was not forced then usually finds the first run's
// download fresh).
//
// `cancelled`, when given, is asked throughout the downloads (a few times a second while a
// source is silent): once it says so, the transfer under way ends and no further source is
// tried, so a run whose caller gave up ends within moments instead of its sources' time limits.
// The run then ends as if the downloads had failed (nothing downloaded is written).
Result<RuleUpdateResult> update_route_rules(const platform::AppPaths& paths, const Settings& settings, bool force,
                                            const std::function<bool()>& cancelled = {});

// `RuleStatus`: {"ready": rules_ready of the rules folder, "updatedAt": the manifest's value as
// stored, or null}. Copies, downloads and validates nothing.
Result<Json> get_rule_status(const platform::AppPaths& paths);

// The updater's cache test on the manifest's `updatedAt` text at the time `now`: an RFC 3339
// date-time or an unsigned decimal number of Unix seconds, not 0, at most kCacheSeconds in the
// past (any time in the future counts as fresh, and so does everything while the clock reads a
// time before 1970).
bool cache_is_fresh(std::string_view updated_at, std::chrono::system_clock::time_point now);

}  // namespace pellix::rules
