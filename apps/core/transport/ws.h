#pragma once
// WebSocket client (RFC 6455) as a Stream over any Stream: the HTTP/1.1 upgrade, then each write
// goes out as one masked binary frame and reads return the payload of the server's data frames.
// Pings are answered, a close frame is the end of the stream.
//
// Early data: when the path carries "ed=N" in its query (the share-link convention), the query
// parameter is dropped from the request path and up to N bytes of the first write travel in the
// Sec-WebSocket-Protocol header as unpadded URL-safe Base64, saving one round trip. The upgrade
// then waits for that first write (or the first read, whichever comes first).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"
#include "config/config.h"

namespace pellix::core::transport {

struct WsOptions {
  std::string path = "/";                                    // the request target, without the early-data parameter
  std::string host;                                          // the Host header
  std::vector<std::pair<std::string, std::string>> headers;  // further headers, in order
  std::size_t max_early_data = 0;
  std::string early_data_header = "Sec-WebSocket-Protocol";
};

// The options of a transport of type "ws", for a server reached as `default_host` (the Host
// header when the transport names none).
WsOptions ws_options(const config::WsTransport& transport, std::string_view default_host);

// Splits "ed=N" out of a path's query: {"/ray?x=1", 2048} for "/ray?ed=2048&x=1".
std::pair<std::string, std::size_t> split_early_data(std::string_view path);

// The WebSocket stream over `under`. Throws CoreError("ws: ...") when the server refuses the
// upgrade or breaks the framing (from the first read or write when early data defers the
// upgrade).
awaitable<std::unique_ptr<Stream>> ws_connect(std::unique_ptr<Stream> under, WsOptions options);

}  // namespace pellix::core::transport
