#pragma once
// Reading handshakes off a Stream: exact byte counts and HTTP/1 heads, with whatever the
// peer sent beyond the handshake kept for the stream that follows.
#include <algorithm>
#include <expected>
#include <memory>
#include <string>

#include "common/prefixed_stream.h"
#include "common/types.h"
#include "transport/http_head.h"

namespace pellix::core::outbound {

class HandshakeReader {
 public:
  // `what` names the peer in errors ("socks: ...").
  HandshakeReader(Stream& stream, std::string what) : stream_(stream), what_(std::move(what)) {}

  // Exactly n bytes; CoreError when the stream ends first.
  awaitable<std::string> exactly(std::size_t n);
  // One HTTP/1 head; CoreError when the stream ends first or the head exceeds `limit` bytes
  // ("header block too long"), the parser's error when it is no HTTP/1 head of that kind.
  awaitable<std::expected<transport::HttpHead, transport::HttpHeadError>> http_head(transport::HttpHeadKind kind,
                                                                                    std::size_t limit = 16 * 1024);
  // Gives back the last n bytes read, to be read again.
  void unread(std::size_t n) { pos_ -= std::min(n, pos_); }
  // The bytes read beyond the handshake.
  std::string rest() { return buffer_.substr(std::exchange(pos_, buffer_.size())); }

 private:
  awaitable<void> more();
  Stream& stream_;
  std::string what_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

}  // namespace pellix::core::outbound
