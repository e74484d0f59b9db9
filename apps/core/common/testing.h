#pragma once
// Helpers for the core's unit tests (never linked into the program).
#include <chrono>
#include <exception>
#include <utility>

#include "common/asio.h"

namespace pellix::core::testing {

// Runs `body` on `io` until it has finished (what it spawned and left waiting is dropped with
// the context); rethrows its failure. `limit` ends a test that hangs instead of the test run.
inline void run(asio::io_context& io, awaitable<void> body, std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    io.stop();
  });
  io.run_for(limit);
  io.restart();
  if (failure) std::rethrow_exception(failure);
  if (!finished) throw std::runtime_error("test body did not finish in time");
}

// Two connected loopback TCP sockets.
inline awaitable<std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket>> tcp_pair() {
  Executor executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(executor);
  co_await a.async_connect(acceptor.local_endpoint(), use_awaitable);
  asio::ip::tcp::socket b = co_await acceptor.async_accept(use_awaitable);
  co_return std::pair{std::move(a), std::move(b)};
}

// Reads until the peer's end of stream.
inline awaitable<std::string> read_all(asio::ip::tcp::socket& socket) {
  std::string out;
  char buffer[4096];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
    out.append(buffer, n);
    if (ec) break;
  }
  co_return out;
}

}  // namespace pellix::core::testing
