#include "route/dispatcher.h"

#include <array>

#include "common/log.h"
#include "common/timeout.h"

namespace pellix::core::route {
namespace {

// Large reads cut the system calls per byte; a whole number of full Shadowsocks chunks (0x3FFF
// each), so a full read ends in no tiny chunk.
constexpr std::size_t kRelayBuffer = 4 * 0x3FFF;

struct RelayState {
  explicit RelayState(Executor executor) : signal(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer signal;
  bool upstream_done = false;
  std::string error;
};

// One direction. An orderly end is passed on as a half-close; a failure closes both sides, so
// the other direction ends too.
awaitable<void> copy(Stream& from, Stream& to, Deadline& idle, std::uint64_t& count, std::string& error,
                     Stream& other) {
  std::array<char, kRelayBuffer> buffer;
  try {
    for (;;) {
      const std::size_t n = co_await from.read_some(asio::buffer(buffer));
      if (n == 0) break;
      idle.extend();
      co_await to.write(asio::buffer(buffer.data(), n));
      count += n;
      idle.extend();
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
  if (!metadata.destination.is_name() && !metadata.domain.empty()) text += " (" + metadata.domain + ")";
  return text;
}

std::unique_ptr<Dispatcher> make_dispatcher(const Router& router, DispatcherOptions options) {
  return std::make_unique<DispatcherImpl>(router, options);
}

}  // namespace pellix::core::route
