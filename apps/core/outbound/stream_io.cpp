#include "outbound/stream_io.h"

#include <cstring>

namespace pellix::core::outbound {
namespace {

class PrefixStream : public Stream {
 public:
  PrefixStream(std::unique_ptr<Stream> under, std::string prefix)
      : under_(std::move(under)), prefix_(std::move(prefix)) {}
  awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    if (pos_ < prefix_.size()) {
      const std::size_t n = std::min(buffer.size(), prefix_.size() - pos_);
      std::memcpy(buffer.data(), prefix_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }
    co_return co_await under_->read_some(buffer);
  }
  awaitable<void> write(asio::const_buffer buffer) override { co_await under_->write(buffer); }
  void shutdown_send() override { under_->shutdown_send(); }
  void close() override { under_->close(); }

 private:
  std::unique_ptr<Stream> under_;
  std::string prefix_;
  std::size_t pos_ = 0;
};

}  // namespace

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

awaitable<std::string> HandshakeReader::header_block(std::size_t limit) {
  for (;;) {
    const std::size_t end = buffer_.find("\r\n\r\n", pos_);
    if (end != std::string::npos && end + 4 - pos_ <= limit) {
      std::string out = buffer_.substr(pos_, end + 4 - pos_);
      pos_ = end + 4;
      co_return out;
    }
    if (buffer_.size() - pos_ > limit) throw CoreError(what_ + ": header block too long");
    co_await more();
  }
}

std::unique_ptr<Stream> with_prefix(std::unique_ptr<Stream> stream, std::string prefix) {
  if (prefix.empty()) return stream;
  return std::make_unique<PrefixStream>(std::move(stream), std::move(prefix));
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[n >> 18];
    out += kDigits[(n >> 12) & 63];
    out += kDigits[(n >> 6) & 63];
    out += kDigits[n & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kDigits[n >> 18];
    out += kDigits[(n >> 12) & 63];
    out += rest == 2 ? kDigits[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace pellix::core::outbound
