#pragma once
// A Stream that first returns bytes already read from the one under it (the bytes read to learn
// the connection's server name, or those a peer sent right behind its handshake), then reads
// through; or, when that reading already met the end of the stream, reports the end without
// reading again (a second read after the end would wait for a readiness the socket never
// signals again).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common/types.h"

namespace pellix::core {

class PrefixedStream final : public Stream {
 public:
  PrefixedStream(std::unique_ptr<Stream> under, std::string prefix, bool ended)
      : under_(std::move(under)), prefix_(std::move(prefix)), ended_(ended) {}

  awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    if (offset_ < prefix_.size()) {
      const std::size_t n = std::min(buffer.size(), prefix_.size() - offset_);
      std::memcpy(buffer.data(), prefix_.data() + offset_, n);
      offset_ += n;
      if (offset_ == prefix_.size()) std::string().swap(prefix_), offset_ = 0;
      co_return n;
    }
    if (ended_) co_return 0;
    co_return co_await under_->read_some(buffer);
  }
  awaitable<void> write(asio::const_buffer buffer) override { co_await under_->write(buffer); }
  void shutdown_send() override { under_->shutdown_send(); }
  void close() override { under_->close(); }
  // Once the bytes read ahead are handed out (and no end is held back).
  asio::ip::tcp::socket* plain_socket() override {
    return prefix_.empty() && !ended_ ? under_->plain_socket() : nullptr;
  }

 private:
  std::unique_ptr<Stream> under_;
  std::string prefix_;
  std::size_t offset_ = 0;
  bool ended_;
};

// `stream` with `prefix` read first; `stream` itself when there is nothing to put first.
inline std::unique_ptr<Stream> with_prefix(std::unique_ptr<Stream> stream, std::string prefix, bool ended = false) {
  if (prefix.empty() && !ended) return stream;
  return std::make_unique<PrefixedStream>(std::move(stream), std::move(prefix), ended);
}

}  // namespace pellix::core
