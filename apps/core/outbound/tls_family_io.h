#pragma once
// Pieces shared by the Trojan, VLESS and VMess sessions: a buffered reader over a Stream and the
// UUID form of user ids.
//
// Throughout these sessions a co_await's result is stored in a named variable before it is
// tested: g++ 12 miscompiles `if (!co_await f())` inside loops (the coroutine spins without
// resuming its awaitee).
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.h"

namespace pellix::core::outbound {

// Reads a Stream in whole units (headers, length-prefixed packets) while keeping what arrived
// beyond them.
class StreamReader {
 public:
  // The least one read of the stream underneath asks for.
  static constexpr std::size_t kReadSize = 64 * 1024;

  StreamReader(Stream& stream, std::string what) : stream_(stream), what_(std::move(what)) {}

  // Makes n unread bytes available; false when the stream ends before the first of them (when
  // `end_allowed`), CoreError when it ends in the middle.
  awaitable<bool> need(std::size_t n, bool end_allowed = false) {
    if (pos_ > 0 && (pos_ == buffer_.size() || pos_ > 64 * 1024)) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    while (buffer_.size() - pos_ < n) {
      const std::size_t have = buffer_.size();
      // Room for the read without filling it first: the read overwrites it.
      buffer_.resize_and_overwrite(have + std::max<std::size_t>(n - (have - pos_), kReadSize),
                                   [](char*, std::size_t size) { return size; });
      const std::size_t got = co_await stream_.read_some(asio::buffer(buffer_.data() + have, buffer_.size() - have));
      buffer_.resize(have + got);
      if (got == 0) {
        if (end_allowed && buffer_.size() == pos_) co_return false;
        throw CoreError(what_ + ": the server ended the stream in the middle of a message");
      }
    }
    co_return true;
  }
  std::string_view peek(std::size_t n) const { return std::string_view(buffer_).substr(pos_, n); }
  std::string_view unread() const { return std::string_view(buffer_).substr(pos_); }
  void skip(std::size_t n) { pos_ += n; }
  std::size_t buffered() const { return buffer_.size() - pos_; }
  // Copies up to `buffer.size()` buffered bytes out.
  std::size_t take(asio::mutable_buffer buffer) {
    const std::size_t n = std::min(buffer.size(), buffered());
    std::memcpy(buffer.data(), buffer_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // One read of the stream underneath when nothing is buffered; 0 at its end.
  awaitable<std::size_t> read_some(asio::mutable_buffer buffer) {
    if (buffered() > 0) co_return take(buffer);
    co_return co_await stream_.read_some(buffer);
  }

 private:
  Stream& stream_;
  std::string what_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

// The address form VLESS and VMess share: the port in network order, then a type byte (1 IPv4,
// 2 name, 3 IPv6) and the address, a name with a length byte first. Throws CoreError naming
// `protocol` for a name longer than 255 bytes.
inline void put_port_first_address(std::string& out, const Destination& to, std::string_view protocol) {
  out += static_cast<char>(to.port >> 8);
  out += static_cast<char>(to.port & 0xFF);
  if (to.is_name()) {
    if (to.domain.size() > 255) throw CoreError(std::string(protocol) + ": name longer than 255 bytes");
    out += '\x02';
    out += static_cast<char>(to.domain.size());
    out += to.domain;
  } else if (to.address.is_v4()) {
    out += '\x01';
    const auto bytes = to.address.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    out += '\x03';
    const auto bytes = to.address.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
}

}  // namespace pellix::core::outbound
