#include "outbound/tls_family.h"

#include <cstring>
#include <deque>
#include <map>

#include "common/log.h"
#include "outbound/carrier.h"
#include "outbound/tls_family_io.h"
#include "outbound/trojan.h"
#include "outbound/vless.h"
#include "outbound/vmess.h"

namespace pellix::core::outbound {
namespace {

enum class Protocol : std::uint8_t { trojan, vless, vmess };

// The credential of one of the three protocols.
struct Credential {
  Protocol protocol = Protocol::trojan;
  std::string trojan_key;
  Uuid uuid{};
  VmessSecurity security = VmessSecurity::aes_128_gcm;
};

class TlsFamilyOutbound : public Outbound {
 public:
  TlsFamilyOutbound(std::string tag, Credential credential, const config::CarrierOptions& carrier,
                    config::Networks network, net::Dialer& dialer)
      : tag_(std::move(tag)),
        protocol_(credential.protocol),
        trojan_key_(std::move(credential.trojan_key)),
        uuid_(credential.uuid),
        security_(credential.security),
        carrier_(carrier, dialer),
        tcp_(network.tcp),
        udp_(network.udp) {}

  const std::string& tag() const override { return tag_; }
  std::string_view type() const override {
    switch (protocol_) {
      case Protocol::trojan:
        return "trojan";
      case Protocol::vless:
        return "vless";
      case Protocol::vmess:
        return "vmess";
    }
    return "";
  }

  awaitable<std::unique_ptr<Stream>> connect(const Destination& to) override {
    if (!tcp_) throw CoreError(std::string(type()) + ": TCP is switched off for this server");
    std::unique_ptr<Stream> under = co_await carrier_.connect();
    switch (protocol_) {
      case Protocol::trojan:
        co_return co_await trojan_connect(std::move(under), trojan_key_, to);
      case Protocol::vless:
        co_return co_await vless_connect(std::move(under), uuid_, to);
      case Protocol::vmess:
        co_return co_await vmess_connect(std::move(under), uuid_, security_, to);
    }
    throw CoreError("unknown protocol");
  }

  awaitable<std::unique_ptr<PacketConn>> listen_packet(const Destination& first) override;

  // One association of the protocol to `first` (VLESS and VMess bind it to that destination).
  awaitable<std::unique_ptr<PacketConn>> open_bound(Destination first) {
    if (!udp_) throw CoreError(std::string(type()) + ": UDP is switched off for this server");
    std::unique_ptr<Stream> under = co_await carrier_.connect();
    switch (protocol_) {
      case Protocol::trojan:
        co_return co_await trojan_listen_packet(std::move(under), trojan_key_, first);
      case Protocol::vless:
        co_return co_await vless_listen_packet(std::move(under), uuid_, first);
      case Protocol::vmess:
        co_return co_await vmess_listen_packet(std::move(under), uuid_, security_, first);
    }
    throw CoreError("unknown protocol");
  }

  bool binds_destination() const { return protocol_ != Protocol::trojan; }

 private:
  std::string tag_;
  Protocol protocol_;
  std::string trojan_key_;
  Uuid uuid_;
  VmessSecurity security_;
  Carrier carrier_;
  bool tcp_, udp_;
};

// A flow of datagrams from one source may go to several destinations, while VLESS and VMess
// bind an association to one: this keeps one association per destination, opened at its first
// datagram, and merges what they receive.
constexpr std::size_t kMaxAssociations = 64;
constexpr std::size_t kMaxQueued = 512;

struct Received {
  std::string payload;
  Destination from;
};

struct MuxState {
  MuxState(Executor executor, TlsFamilyOutbound* owner) : outbound(owner), wake(executor) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  TlsFamilyOutbound* outbound;
  std::map<std::string, std::shared_ptr<PacketConn>> by_destination;
  std::deque<Received> inbox;
  asio::steady_timer wake;
  bool closed = false;
};

// Moves one association's datagrams into the shared inbox until it ends.
awaitable<void> receive_into(std::shared_ptr<MuxState> state, std::shared_ptr<PacketConn> conn, std::string key) {
  std::string buffer(65536, '\0');
  try {
    for (;;) {
      const auto [n, from] = co_await conn->receive_from(asio::buffer(buffer));
      if (state->closed) co_return;
      if (state->inbox.size() >= kMaxQueued) state->inbox.pop_front();
      state->inbox.push_back({buffer.substr(0, n), from});
      state->wake.cancel();
    }
  } catch (const std::exception& e) {
    if (!state->closed) log::debug("udp association to {} ended: {}", key, e.what());
  }
  // A later datagram to this destination opens a new association.
  if (const auto it = state->by_destination.find(key); it != state->by_destination.end() && it->second == conn) {
    state->by_destination.erase(it);
  }
}

class PerDestinationPacketConn : public PacketConn {
 public:
  explicit PerDestinationPacketConn(std::shared_ptr<MuxState> state) : state_(std::move(state)) {}
  ~PerDestinationPacketConn() override { close(); }

  awaitable<void> send_to(asio::const_buffer payload, const Destination& to) override {
    if (state_->closed) throw CoreError("udp: the association is closed");
    const std::string key = to.to_string();
    std::shared_ptr<PacketConn> conn;
    if (const auto it = state_->by_destination.find(key); it != state_->by_destination.end()) conn = it->second;
    if (!conn) {
      if (state_->by_destination.size() >= kMaxAssociations) {
        log::debug("udp: dropped a datagram to {}: too many destinations in one flow", key);
        co_return;
      }
      std::unique_ptr<PacketConn> opened = co_await state_->outbound->open_bound(to);
      conn = std::move(opened);
      state_->by_destination[key] = conn;
      Executor executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, receive_into(state_, conn, key), asio::detached);
    }
    co_await conn->send_to(payload, to);
  }

  awaitable<std::pair<std::size_t, Destination>> receive_from(asio::mutable_buffer buffer) override {
    std::shared_ptr<MuxState> state = state_;
    while (state->inbox.empty() && !state->closed) {
      state->wake.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await state->wake.async_wait(asio::redirect_error(use_awaitable, ignored));
    }
    if (state->inbox.empty()) throw CoreError("udp: the association is closed");
    Received r = std::move(state->inbox.front());
    state->inbox.pop_front();
    const std::size_t n = std::min(buffer.size(), r.payload.size());
    std::memcpy(buffer.data(), r.payload.data(), n);
    co_return std::pair{n, r.from};
  }

  void close() override {
    if (state_->closed) return;
    state_->closed = true;
    for (auto& [key, conn] : state_->by_destination) conn->close();
    state_->wake.cancel();
  }

 private:
  std::shared_ptr<MuxState> state_;
};

awaitable<std::unique_ptr<PacketConn>> TlsFamilyOutbound::listen_packet(const Destination& first) {
  if (!binds_destination()) co_return co_await open_bound(first);
  Executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<MuxState>(executor, this);
  // The first association is opened now, so that a server that refuses it fails the flow at once.
  std::shared_ptr<PacketConn> conn = co_await open_bound(first);
  const std::string key = first.to_string();
  state->by_destination[key] = conn;
  asio::co_spawn(executor, receive_into(state, conn, key), asio::detached);
  co_return std::make_unique<PerDestinationPacketConn>(state);
}

}  // namespace

std::unique_ptr<Outbound> make_trojan_outbound(const std::string& tag, const config::TrojanOptions& options,
                                               net::Dialer& dialer) {
  Credential credential{.protocol = Protocol::trojan, .trojan_key = trojan_key(options.password)};
  return std::make_unique<TlsFamilyOutbound>(tag, std::move(credential), options.carrier, options.network, dialer);
}

std::unique_ptr<Outbound> make_vless_outbound(const std::string& tag, const config::VlessOptions& options,
                                              net::Dialer& dialer) {
  Credential credential{.protocol = Protocol::vless, .uuid = options.uuid};
  return std::make_unique<TlsFamilyOutbound>(tag, std::move(credential), options.carrier, options.network, dialer);
}

std::unique_ptr<Outbound> make_vmess_outbound(const std::string& tag, const config::VmessOptions& options,
                                              net::Dialer& dialer) {
  Credential credential{.protocol = Protocol::vmess, .uuid = options.uuid, .security = options.security};
  return std::make_unique<TlsFamilyOutbound>(tag, std::move(credential), options.carrier, options.network, dialer);
}

}  // namespace pellix::core::outbound
