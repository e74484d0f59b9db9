#include "session/session.h"

#include "platform/utf8.h"

#include <algorithm>
#include <cstdlib>

#include "platform/json.h"
#include "platform/shell_open/shell_open.h"
#include "platform/url/url.h"
#include "store/file_io.h"
#include "store/paths.h"
#include "store/protected_file.h"

namespace pellix::session {
namespace {

constexpr std::string_view kSessionFile = "session.bin";
constexpr std::size_t kMaxTokenBytes = 8192;

std::optional<std::string> configured_api_base_url(const platform::AppPaths& paths) {
  Result<std::filesystem::path> file = store::resolve_resource(paths, "app-config.json");
  if (!file) return std::nullopt;
  std::optional<std::string> text = store::read_whole_file(*file);
  if (!text) return std::nullopt;
  std::optional<Json> config = parse_json(*text);
  if (!config || !config->is_object()) return std::nullopt;
  auto found = config->find("apiBaseUrl");
  if (found == config->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

Result<std::optional<std::string>> get_session(const platform::AppPaths& paths) {
  std::optional<std::string> token = store::read_protected_migrating(paths, kSessionFile);
  if (!token || !platform::utf8::is_valid(*token)) return std::optional<std::string>();
  return token;
}

Status set_session(const platform::AppPaths& paths, std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) {
    return fail(std::string(messages::kInvalidSession));
  }
  Result<std::filesystem::path> data = store::app_data_dir(paths);
  if (!data) return fail(std::move(data.error()));
  return store::write_protected(*data / kSessionFile, token);
}

Status clear_session(const platform::AppPaths& paths) { return store::remove_protected(paths, kSessionFile); }

Result<std::string> get_api_base_url(const platform::AppPaths& paths, const Settings& settings) {
  std::string address;
  const char* variable = std::getenv("KELO_API_BASE_URL");
  if (variable != nullptr && platform::utf8::is_valid(variable)) {
    address = variable;
  } else if (std::optional<std::string> configured = configured_api_base_url(paths)) {
    address = std::move(*configured);
  } else {
    address = settings.default_api_base_url;
  }
  while (address.ends_with('/')) address.pop_back();
  return address;
}

Status open_checkout(const Settings& settings, std::string_view url) {
  std::optional<platform::url::Url> parsed = platform::url::parse(url);
  // Only a domain can equal a listed host; IP addresses and opaque hosts never do.
  const bool allowed =
      parsed && parsed->host_kind() == platform::url::HostKind::domain &&
      std::ranges::find(settings.allowed_checkout_hosts, parsed->hostname()) != settings.allowed_checkout_hosts.end() &&
      parsed->scheme() == "https";
  if (!allowed) return fail(std::string(messages::kInvalidCheckout));
  if (platform::shell_open(parsed->href()) <= 32) {
    return fail(std::string(messages::kCheckoutOpenFailed));
  }
  return {};
}

}  // namespace pellix::session
