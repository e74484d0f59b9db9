#pragma once
// The "http" transport: one HTTP/2 request per connection over a TLS stream that agreed on "h2"
// (ALPN). The request body carries the client's bytes and the response body the server's, so
// the exchange is a bidirectional stream. One of the configured host names, chosen at random
// per connection, goes as :authority.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "config/config.h"

namespace pellix::core::transport {

struct H2Options {
  std::vector<std::string> hosts;  // never empty
  std::string path = "/";
  std::string method = "PUT";
};

// The options of a transport of type "http"; `default_host` when it lists no host.
H2Options h2_options(const config::HttpTransport& transport, std::string_view default_host);

// The request's stream over `under`. Throws CoreError("http: ...") when the server answers with
// anything but 200 or breaks HTTP/2 (from the first read when it happens later).
awaitable<std::unique_ptr<Stream>> h2_connect(std::unique_ptr<Stream> under, H2Options options);

}  // namespace pellix::core::transport
