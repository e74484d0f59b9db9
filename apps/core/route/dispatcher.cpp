#include "route/dispatcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/log.h"
#include "common/timeout.h"

namespace pellix::core::route {
namespace {

// Large reads cut the system calls per byte; a whole number of full Shadowsocks chunks (0x3FFF
// each), so a full read ends in no tiny chunk.
constexpr std::size_t kRelayBuffer = 4 * 0x3FFF;
// The bytes a direction moves through that buffer before it counts as a bulk transfer.
constexpr std::uint64_t kSpliceAfter = 4 * kRelayBuffer;

struct RelayState {
  explicit RelayState(Executor executor) : signal(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer signal;
  bool upstream_done = false;
  std::string error;
};

// A pipe for splice(2): the kernel moves a socket's received pages into it and on to the other
// socket without copying them through the relay's buffer.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(ends_, O_NONBLOCK | O_CLOEXEC) != 0) {
      ends_[0] = ends_[1] = -1;
      return;
    }
    // Segments from a link without receive offload come as pages of one packet each; a larger
    // pipe than the default 16 pages moves more of them per call. Best effort.
    (void)::fcntl(ends_[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  }
  ~Pipe() {
    for (int fd : ends_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return ends_[0] >= 0; }
  int read_end() const { return ends_[0]; }
  int write_end() const { return ends_[1]; }

  static constexpr std::size_t kPipeSize = 1024 * 1024;
  // The most one read moves into the pipe. What `out` does not take stays in the pipe until it
  // does, so this bounds what a stalled reader on the far side of `out` holds here (`out` itself
  // bounds its own queue).
  static constexpr std::size_t kReadLimit = 256 * 1024;

 private:
  int ends_[2];
};

[[noreturn]] void throw_errno() { throw boost::system::system_error(errno, boost::system::system_category()); }

// Moves what `in` receives to `out` in the kernel until `in` ends. False when it could not start
// (no pipe: out of descriptors), with nothing moved; the caller copies instead.
awaitable<bool> splice_until_end(asio::ip::tcp::socket& in, asio::ip::tcp::socket& out, Deadline& idle,
                                 std::uint64_t& count) {
  Pipe pipe;
  if (!pipe.ok()) co_return false;
  // splice() on a socket waits unless the socket itself is non-blocking.
  in.native_non_blocking(true);
  out.native_non_blocking(true);
  for (;;) {
    const ssize_t got = ::splice(in.native_handle(), nullptr, pipe.write_end(), nullptr, Pipe::kReadLimit,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got == 0) co_return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) throw_errno();
      co_await in.async_wait(asio::socket_base::wait_read, use_awaitable);
      continue;
    }
    idle.extend();
    // The pipe is emptied before the next read, so a full pipe never stops the reading side.
    std::size_t held = static_cast<std::size_t>(got);
    while (held > 0) {
      const ssize_t put =
          ::splice(pipe.read_end(), nullptr, out.native_handle(), nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (put < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) throw_errno();
        co_await out.async_wait(asio::socket_base::wait_write, use_awaitable);
        continue;
      }
      held -= static_cast<std::size_t>(put);
      count += static_cast<std::size_t>(put);
    }
    idle.extend();
  }
}

// One direction. An orderly end is passed on as a half-close; a failure closes both sides, so
// the other direction ends too.
awaitable<void> copy(Stream& from, Stream& to, Deadline& idle, std::uint64_t& count, std::string& error,
                     Stream& other) {
  std::array<char, kRelayBuffer> buffer;
  bool may_splice = true;
  try {
    for (;;) {
      const std::size_t n = co_await from.read_some(asio::buffer(buffer));
      if (n == 0) break;
      idle.extend();
      co_await to.write(asio::buffer(buffer.data(), n));
      count += n;
      idle.extend();
      // A bulk transfer: between plain TCP sockets the kernel carries the rest. (A short flow
      // never pays for the pipe.)
      if (may_splice && count >= kSpliceAfter) {
        asio::ip::tcp::socket* in = from.plain_socket();
        asio::ip::tcp::socket* out = to.plain_socket();
        if (in != nullptr && out != nullptr) {
          if (co_await splice_until_end(*in, *out, idle, count)) break;
          may_splice = false;
        }
      }
    }
    to.shutdown_send();
  } catch (const std::exception& e) {
    // The second failure is mostly the echo of the first (the closed stream).
    if (error.empty() && !idle.expired()) error = e.what();
    from.close();
    other.close();
  }
}

awaitable<void> upstream(std::shared_ptr<RelayState> state, Stream& client, Stream& remote, Deadline& idle,
                         std::uint64_t& count) {
  co_await copy(client, remote, idle, count, state->error, remote);
  state->upstream_done = true;
  state->signal.cancel();
}

// The outbound's operation in a frame that owns its destination: after a time-out the operation
// runs on unwatched, and must not refer to the flow's frame, which is gone by then.
awaitable<std::unique_ptr<Stream>> connect(Outbound* outbound, Destination to) {
  std::unique_ptr<Stream> stream = co_await outbound->connect(to);
  co_return stream;
}

awaitable<std::unique_ptr<PacketConn>> listen_packet(Outbound* outbound, Destination first) {
  std::unique_ptr<PacketConn> conn = co_await outbound->listen_packet(first);
  co_return conn;
}

class DispatcherImpl : public Dispatcher {
 public:
  DispatcherImpl(const Router& router, DispatcherOptions options) : router_(router), options_(options) {}

  awaitable<void> handle_stream(std::unique_ptr<Stream> client, Metadata metadata) override {
    const Decision decision = router_.pick(metadata);
    const std::string flow = "[" + metadata.inbound + "] " + describe(metadata);
    if (decision.outbound == nullptr) {
      log::warn("{}: {}", flow, decision.rule);
      client->close();
      co_return;
    }
    log::info("{}: outbound {} ({}) by {}", flow, decision.outbound->tag(), decision.outbound->type(), decision.rule);
    std::unique_ptr<Stream> remote;
    std::string failure;
    try {
      // Named steps: g++ 12 mishandles temporaries inside a co_await expression.
      awaitable<std::unique_ptr<Stream>> operation = connect(decision.outbound, metadata.destination);
      awaitable<std::unique_ptr<Stream>> guarded =
          with_timeout(std::move(operation), options_.connect_timeout, std::string("connect"));
      std::unique_ptr<Stream> connected = co_await std::move(guarded);
      remote = std::move(connected);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!remote) log::error("{}: outbound {}: {}", flow, decision.outbound->tag(), failure);
    if (!remote) {
      client->close();
      co_return;
    }
    const RelayResult result = co_await relay(*client, *remote, options_.idle_timeout);
    client->close();
    remote->close();
    if (result.idle) {
      log::info("{}: closed after {} s without traffic", flow,
                std::chrono::duration_cast<std::chrono::seconds>(options_.idle_timeout).count());
    } else if (!result.error.empty()) {
      log::warn("{}: {}", flow, result.error);
    }
    log::debug("{}: closed, {} bytes up, {} bytes down", flow, result.up, result.down);
  }

  awaitable<std::unique_ptr<PacketConn>> open_packet(const Metadata& metadata) override {
    const Decision decision = router_.pick(metadata);
    const std::string flow = "[" + metadata.inbound + "] " + describe(metadata);
    if (decision.outbound == nullptr) {
      log::warn("{}: {}", flow, decision.rule);
      throw CoreError(decision.rule);
    }
    log::info("{}: outbound {} ({}) by {}", flow, decision.outbound->tag(), decision.outbound->type(), decision.rule);
    std::unique_ptr<PacketConn> conn;
    std::string failure;
    try {
      awaitable<std::unique_ptr<PacketConn>> operation = listen_packet(decision.outbound, metadata.destination);
      awaitable<std::unique_ptr<PacketConn>> guarded =
          with_timeout(std::move(operation), options_.connect_timeout, std::string("open"));
      std::unique_ptr<PacketConn> opened = co_await std::move(guarded);
      conn = std::move(opened);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!conn) {
      log::error("{}: outbound {}: {}", flow, decision.outbound->tag(), failure);
      throw CoreError(failure.empty() ? "no packet connection" : failure);
    }
    co_return conn;
  }

 private:
  const Router& router_;
  DispatcherOptions options_;
};

}  // namespace

awaitable<RelayResult> relay(Stream& client, Stream& remote, std::chrono::steady_clock::duration idle_timeout) {
  Executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<RelayState>(executor);
  Deadline idle(executor, idle_timeout, [&client, &remote] {
    client.close();
    remote.close();
  });
  RelayResult result;
  asio::co_spawn(executor, upstream(state, client, remote, idle, result.up), asio::detached);
  co_await copy(remote, client, idle, result.down, state->error, client);
  // The other direction refers to both streams and to `idle`: wait for it before they go.
  while (!state->upstream_done) {
    boost::system::error_code ec;
    co_await state->signal.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  result.idle = idle.expired();
  result.error = std::move(state->error);
  co_return result;
}

std::string describe(const Metadata& metadata) {
  std::string text = metadata.network == Network::tcp ? "tcp " : "udp ";
  if (!metadata.source_address.is_unspecified() || metadata.source_port != 0) {
    text += Destination::from_address(metadata.source_address, metadata.source_port).to_string() + " ";
  }
  const Destination& to = metadata.destination;
  if (!to.is_name() && to.port == 0 && to.address.is_unspecified()) {  // not known yet
    if (text.ends_with(' ')) text.pop_back();
    return text;
  }
  text += "-> " + to.to_string();
  if (to.is_name()) return text;
  if (!metadata.domain.empty()) {
    text += " (" + metadata.domain + ")";
  } else if (!metadata.dns_names.empty()) {
    // Names of the address from DNS, not of this connection.
    text += " (dns: ";
    for (std::size_t i = 0; i < metadata.dns_names.size(); ++i) text += (i ? ", " : "") + metadata.dns_names[i];
    text += ")";
  }
  return text;
}

std::unique_ptr<Dispatcher> make_dispatcher(const Router& router, DispatcherOptions options) {
  return std::make_unique<DispatcherImpl>(router, options);
}

}  // namespace pellix::core::route
