#pragma once
// A core Stream over a connected TCP socket: what the dialer returns, made usable by every
// protocol and by TLS.
#include "common/asio.h"
#include "common/types.h"

namespace pellix::core::transport {

class TcpStream : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override;
  awaitable<void> write(asio::const_buffer buffer) override;
  void shutdown_send() override;
  void close() override;
  asio::ip::tcp::socket* plain_socket() override { return &socket_; }

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace pellix::core::transport
