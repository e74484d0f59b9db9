#include "store/rules/rules.h"

#include <date/date.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/decimal.h"
#include "platform/files/files.h"
#include "platform/http/http.h"
#include "platform/white_space.h"
#include "srs/match.h"
#include "store/clock.h"
#include "store/file_io.h"
#include "store/paths.h"
#include "store/rules/messages.h"

namespace pellix::rules {
namespace fs = std::filesystem;
namespace http = platform::http;

namespace {

constexpr std::string_view kUserAgent = "Pellix/1.0 rule-updater";
constexpr std::string_view kInstallationFolder = "route-rules/sing-box";
constexpr std::string_view kBundledSource = "bundled";
constexpr std::string_view kDownloadSuffix = ".download";
constexpr std::size_t kMinRouteLines = 1000;
constexpr auto kRequestTimeout = std::chrono::seconds(30);

constexpr std::string_view kManifestSibling = "rules-manifest.tmp";

// What a download must be, beyond its size, before it may replace a rule file.
enum class Content : std::uint8_t {
  rule_set,    // a rule set the core can read
  route_list,  // validate_chnroutes
};

// The two rule files, always handled in this order.
struct RuleFile {
  std::string_view name;
  std::uintmax_t min_bytes;
  std::string Settings::*primary;
  std::string Settings::*fallback;
  Content content;
};
constexpr std::array<RuleFile, 2> kRuleFiles = {{
    {kGeositeFile, kGeositeMinBytes, &Settings::geosite_primary_url, &Settings::geosite_fallback_url,
     Content::rule_set},
    {kChnroutesFile, kChnroutesMinBytes, &Settings::chnroutes_primary_url, &Settings::chnroutes_fallback_url,
     Content::route_list},
}};

// Every write below replaces the entry at its name instead of writing through it: the program
// runs with raised rights, and a link planted in the data folder must not turn a rule file, a
// download sibling or the manifest into a write of the file the link points to. Each file is
// written whole to a sibling, synced and renamed into place: readiness looks at sizes alone, so
// a file cut short by a crash would count as ready for good.

// The rule file's sibling, its name with ".download" appended.
fs::path sibling_of(const fs::path& target) {
  fs::path sibling = target;
  sibling += kDownloadSuffix;
  return sibling;
}

Status write_manifest(const fs::path& data_dir, const Json& manifest) {
  return platform::files::replace_file(data_dir / kManifestFile, data_dir / kManifestSibling, manifest.dump());
}

bool content_accepted(const RuleFile& file, std::string_view body) {
  switch (file.content) {
    case Content::rule_set:
      return rule_set_accepted(body);
    case Content::route_list:
      return validate_chnroutes(body);
  }
  return false;
}

bool at_least(const fs::path& file, std::uintmax_t min_bytes) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);  // follows links; a folder is an error
  return !ec && size >= min_bytes;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Four decimal numbers 0..255 joined by ".", without signs or leading zeros.
bool canonical_ipv4(std::string_view text) {
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && is_digit(text[i]) && i - start < 4) value = value * 10 + unsigned(text[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0')) return false;
  }
  return i == text.size();
}

// One or more digits, optionally after a single "+", valued 0..32; leading zeros are fine.
bool valid_prefix(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + unsigned(c - '0');
    if (value > 32) return false;
  }
  return true;
}

// --- RFC 3339 ---

bool take_digits(std::string_view& text, std::size_t count, int& out) {
  if (text.size() < count) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_digit(text[i])) return false;
    out = out * 10 + (text[i] - '0');
  }
  text.remove_prefix(count);
  return true;
}

bool take(std::string_view& text, char a, char b = '\0') {
  if (text.empty() || (text[0] != a && (b == '\0' || text[0] != b))) return false;
  text.remove_prefix(1);
  return true;
}

// The Unix seconds of an RFC 3339 date-time ("2024-05-01T08:00:00.5+08:00"): offset applied,
// fraction dropped, a leap second read as the second before it.
std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (!take_digits(text, 4, year) || !take(text, '-') || !take_digits(text, 2, month) || !take(text, '-') ||
      !take_digits(text, 2, day) || !take(text, 'T', 't') || !take_digits(text, 2, hour) || !take(text, ':') ||
      !take_digits(text, 2, minute) || !take(text, ':') || !take_digits(text, 2, second)) {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{year}, date::month{unsigned(month)}, date::day{unsigned(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (take(text, '.')) {
    if (text.empty() || !is_digit(text[0])) return std::nullopt;
    while (!text.empty() && is_digit(text[0])) text.remove_prefix(1);
  }
  int offset = 0;
  if (!take(text, 'Z', 'z')) {
    if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
    const int sign = text[0] == '-' ? -1 : 1;
    text.remove_prefix(1);
    int offset_hours, offset_minutes;
    if (!take_digits(text, 2, offset_hours) || !take(text, ':') || !take_digits(text, 2, offset_minutes) ||
        offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    offset = sign * (offset_hours * 3600 + offset_minutes * 60);
  }
  if (!text.empty()) return std::nullopt;
  const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
  return days * 86400 + hour * 3600 + minute * 60 + std::min(second, 59) - offset;
}

using platform::parse_unsigned;

// --- manifest ---

// The manifest as JSON; nullopt when it is missing, unreadable or not JSON. Nothing is reported.
std::optional<Json> read_manifest(const fs::path& data_dir) {
  std::optional<std::string> text = store::read_whole_file(data_dir / kManifestFile);
  if (!text) return std::nullopt;
  return parse_json(*text);
}

// The manifest's `updatedAt` exactly as stored, or null.
Json stored_updated_at(const std::optional<Json>& manifest) {
  if (!manifest || !manifest->is_object()) return nullptr;
  auto found = manifest->find("updatedAt");
  return found == manifest->end() ? Json(nullptr) : *found;
}

// The body of the first source that delivers an acceptable copy of `file`, or nullopt.
std::optional<std::string> download(const http::Client& client, const Settings& settings, const RuleFile& file,
                                    const std::function<bool()>& cancelled) {
  for (const std::string* url : {&(settings.*file.primary), &(settings.*file.fallback)}) {
    if (cancelled && cancelled()) return std::nullopt;
    http::Request request;
    request.url = *url;
    request.max_body_bytes = kMaxDownloadBytes;
    request.cancelled = cancelled;
    auto response = client.send(std::move(request));
    if (!response) continue;
    if (response->status() < 200 || response->status() > 299) continue;
    auto body = std::move(*response).body();  // longer than the cap fails here
    if (!body) continue;
    if (body->size() < file.min_bytes) continue;
    if (!content_accepted(file, *body)) continue;
    return std::move(*body);
  }
  return std::nullopt;
}

// Copies both installation copies over the rule files; true when both were there, large enough,
// and copied.
bool install_copies(const platform::AppPaths& paths, const fs::path& rules) {
  Result<fs::path> source = store::resolve_resource(paths, kInstallationFolder);
  if (!source) return false;
  bool complete = true;
  for (const RuleFile& file : kRuleFiles) {
    const fs::path from = *source / file.name;
    if (!at_least(from, file.min_bytes)) {
      complete = false;
      continue;
    }
    std::optional<std::string> bytes = store::read_whole_file(from);
    const fs::path target = rules / file.name;
    if (!bytes || !platform::files::replace_file(target, sibling_of(target), *bytes)) complete = false;
  }
  return complete;
}

std::mutex& updater_lock() {
  static std::mutex lock;
  return lock;
}

Result<RuleUpdateResult> run_updater(const platform::AppPaths& paths, const Settings& settings, bool force,
                                     const std::function<bool()>& cancelled) {
  Result<fs::path> rules = store::rules_dir(paths);
  if (!rules) return fail(rules.error());
  Result<fs::path> data = store::app_data_dir(paths);
  if (!data) return fail(data.error());

  std::optional<Json> manifest = read_manifest(*data);
  bool ready = rules_ready(*rules);
  if (!ready && install_copies(paths, *rules)) {
    ready = rules_ready(*rules);
    if (ready) {
      const Json installed = {{"source", kBundledSource}, {"updatedAt", store::unix_secs()}};
      (void)write_manifest(*data, installed);  // the downloads decide
    }
  }
  if (std::optional<Json> again = read_manifest(*data)) manifest = std::move(again);

  if (!force && ready) {
    // Only a text counts: the installation form's number never makes the cache fresh.
    std::string stamp;
    if (manifest && manifest->is_object()) {
      auto found = manifest->find("updatedAt");
      if (found != manifest->end() && found->is_string()) stamp = found->get<std::string>();
    }
    if (cache_is_fresh(stamp, std::chrono::system_clock::now())) return RuleUpdateResult{true, Json(stamp)};
  }

  http::ClientOptions options;
  options.timeout = kRequestTimeout;
  options.follow_redirects = true;
  options.user_agent = std::string(kUserAgent);
  options.proxy = http::Proxy::from_environment();
  options.extra_root_certificates = settings.rules_extra_root_certificates;
  auto client = http::Client::create(std::move(options));
  if (!client) return fail(http::error_chain_message(client.error()));

  // Both bodies are held until both are in: nothing is written unless every file arrived.
  std::array<std::string, kRuleFiles.size()> bodies;
  for (std::size_t i = 0; i < kRuleFiles.size(); ++i) {
    std::optional<std::string> body = download(*client, settings, kRuleFiles[i], cancelled);
    if (!body) {
      if (ready) return RuleUpdateResult{true, stored_updated_at(manifest)};
      return fail(std::string(messages::kDownloadFailed));
    }
    bodies[i] = std::move(*body);
  }

  for (std::size_t i = 0; i < kRuleFiles.size(); ++i) {
    const fs::path target = *rules / kRuleFiles[i].name;
    if (Status replaced = platform::files::replace_file(target, sibling_of(target), bodies[i]); !replaced) {
      return fail(replaced.error());
    }
  }

  const std::string stamp = store::now_rfc3339();
  const Json downloaded = {
      {"sources", Json::array({settings.*kRuleFiles[0].primary, settings.*kRuleFiles[1].primary})},
      {"updatedAt", stamp},
  };
  if (Status written = write_manifest(*data, downloaded); !written) return fail(written.error());
  return RuleUpdateResult{false, Json(stamp)};
}

}  // namespace

// The core loads its rule sets with this same call.
bool rule_set_accepted(std::string_view bytes) { return srs::load(bytes).has_value(); }

bool rules_ready(const fs::path& rules_folder) {
  for (const RuleFile& file : kRuleFiles) {
    if (!at_least(rules_folder / file.name, file.min_bytes)) return false;
  }
  return true;
}

bool validate_chnroutes(std::string_view text) {
  std::size_t counted = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    line = platform::trim_white_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t slash = line.find('/');
    if (slash == std::string_view::npos) return false;
    if (!canonical_ipv4(line.substr(0, slash)) || !valid_prefix(line.substr(slash + 1))) return false;
    ++counted;
  }
  return counted >= kMinRouteLines;
}

bool cache_is_fresh(std::string_view updated_at, std::chrono::system_clock::time_point now) {
  std::uint64_t stamp = 0;
  if (std::optional<std::int64_t> parsed = parse_rfc3339(updated_at)) {
    stamp = *parsed > 0 ? std::uint64_t(*parsed) : 0;
  } else if (std::optional<std::uint64_t> number = parse_unsigned(updated_at)) {
    stamp = *number;
  } else {
    return false;
  }
  if (stamp == 0) return false;
  if (now < std::chrono::system_clock::time_point{}) return true;
  const auto current = std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const std::uint64_t age = current > stamp ? current - stamp : 0;
  return age <= std::uint64_t(kCacheSeconds);
}

Result<RuleUpdateResult> update_route_rules(const platform::AppPaths& paths, const Settings& settings, bool force,
                                            const std::function<bool()>& cancelled) {
  std::lock_guard hold(updater_lock());
  return run_updater(paths, settings, force, cancelled);
}

Result<Json> get_rule_status(const platform::AppPaths& paths) {
  Result<fs::path> rules = store::rules_dir(paths);
  if (!rules) return fail(rules.error());
  const bool ready = rules_ready(*rules);
  Result<fs::path> data = store::app_data_dir(paths);
  if (!data) return fail(data.error());
  return Json{{"ready", ready}, {"updatedAt", stored_updated_at(read_manifest(*data))}};
}

}  // namespace pellix::rules
