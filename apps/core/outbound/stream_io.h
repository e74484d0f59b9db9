#pragma once
// Reading handshakes off a Stream: exact byte counts and HTTP header blocks, with whatever the
// peer sent beyond the handshake kept for the stream that follows.
#include <memory>
#include <string>

#include "common/types.h"

namespace pellix::core::outbound {

class HandshakeReader {
 public:
  // `what` names the peer in errors ("socks: ...").
  HandshakeReader(Stream& stream, std::string what) : stream_(stream), what_(std::move(what)) {}

  // Exactly n bytes; CoreError when the stream ends first.
  awaitable<std::string> exactly(std::size_t n);
  // Up to and including the empty line that ends an HTTP header block; CoreError when the stream
  // ends first or the block exceeds `limit` bytes.
  awaitable<std::string> header_block(std::size_t limit = 16 * 1024);
  // The bytes read beyond the handshake.
  std::string rest() { return buffer_.substr(std::exchange(pos_, buffer_.size())); }

 private:
  awaitable<void> more();
  Stream& stream_;
  std::string what_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

// `stream` with `prefix` read first.
std::unique_ptr<Stream> with_prefix(std::unique_ptr<Stream> stream, std::string prefix);

std::string base64(std::string_view bytes);

}  // namespace pellix::core::outbound
