#include "outbound/stream_io.h"

namespace pellix::core::outbound {

awaitable<void> HandshakeReader::more() {
  char chunk[4096];
  const std::size_t n = co_await stream_.read_some(asio::buffer(chunk));
  if (n == 0) throw CoreError(what_ + ": the peer closed the connection during the handshake");
  buffer_.append(chunk, n);
}

awaitable<std::string> HandshakeReader::exactly(std::size_t n) {
  while (buffer_.size() - pos_ < n) co_await more();
  std::string out = buffer_.substr(pos_, n);
  pos_ += n;
  co_return out;
}

awaitable<std::expected<transport::HttpHead, transport::HttpHeadError>> HandshakeReader::http_head(
    transport::HttpHeadKind kind, std::size_t limit) {
  for (;;) {
    auto parsed = transport::parse_http_head(std::string_view(buffer_).substr(pos_), kind, limit);
    if (!parsed) {
      if (parsed.error().too_long) throw CoreError(what_ + ": header block too long");
      co_return std::unexpected(std::move(parsed.error()));
    }
    if (*parsed) {
      pos_ += (*parsed)->size;
      co_return std::move(**parsed);
    }
    co_await more();
  }
}

}  // namespace pellix::core::outbound
