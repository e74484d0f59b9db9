#pragma once
// Helpers for the core's unit tests (never linked into the program).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "common/asio.h"
#include "common/types.h"

namespace pellix::core::testing {

// A stream whose far side has written `bytes` and ended: reads hand them out, as much as each
// asks for, then the end; writes go nowhere. Counts the reads it was asked for.
class ScriptedStream final : public Stream {
 public:
  explicit ScriptedStream(std::string bytes) : bytes_(std::move(bytes)) {}
  awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    ++reads;
    const std::size_t n = std::min(buffer.size(), bytes_.size());
    std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_.erase(0, n);
    co_return n;
  }
  awaitable<void> write(asio::const_buffer) override { co_return; }
  void close() override {}
  int reads = 0;

 private:
  std::string bytes_;
};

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
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
    out.append(buffer, n);
    if (ec) break;
  }
  co_return out;
}

}  // namespace pellix::core::testing

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pellix::core::testing {

// A child program for the length of a test (a Debian server as a black-box peer); killed and
// reaped when it goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A loopback TCP port that was free a moment ago.
inline std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Waits until something accepts TCP connections on 127.0.0.1:port (at most `limit`).
inline bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace pellix::core::testing
