#include "engine/core/connectivity.h"

#include <string>

#include "engine/core/messages.h"
#include "platform/utf8.h"

namespace pellix::engine::core {
namespace http = platform::http;

namespace {
constexpr std::size_t kFailureCodePoints = 600;
}  // namespace

Result<std::uint64_t> check_public_connectivity(const Settings& settings, std::chrono::milliseconds per_request) {
  http::ClientOptions options;
  options.timeout = per_request;
  options.proxy = http::Proxy::direct();
  auto client = http::Client::create(std::move(options));
  if (!client) return fail(client.error().display());

  const auto start = std::chrono::steady_clock::now();
  std::string failures;
  for (const std::string& address : settings.public_check_urls) {
    if (!failures.empty()) failures += messages::kFailureJoiner;
    auto response = client->get(address);
    if (!response) {
      failures += address + std::string(messages::kRequestFailed) + error_chain_message(response.error());
      continue;
    }
    const int status = response->status();
    if (status >= 200 && status <= 299) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      return static_cast<std::uint64_t>(elapsed.count());
    }
    failures += address + std::string(messages::kAnsweredHttp) + http::status_text(status);
  }
  return fail(std::string(platform::utf8::first_code_points(failures, kFailureCodePoints)));
}

}  // namespace pellix::engine::core
