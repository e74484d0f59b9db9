#include "transport/tcp_stream.h"

namespace pellix::core::transport {

awaitable<std::size_t> TcpStream::read_some(asio::mutable_buffer buffer) {
  boost::system::error_code ec;
  const std::size_t n = co_await socket_.async_read_some(buffer, asio::redirect_error(use_awaitable, ec));
  // The peer's orderly end is 0 bytes, as the Stream contract says; every other failure throws.
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw boost::system::system_error(ec);
  co_return n;
}

awaitable<void> TcpStream::write(asio::const_buffer buffer) {
  co_await asio::async_write(socket_, buffer, use_awaitable);
}

void TcpStream::shutdown_send() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TcpStream::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace pellix::core::transport
