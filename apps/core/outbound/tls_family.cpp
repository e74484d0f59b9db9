#include "outbound/tls_family.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <map>

#include "common/log.h"
#include "outbound/tls_family_io.h"
#include "outbound/trojan.h"
#include "outbound/vless.h"
#include "outbound/vmess.h"
#include "transport/h2.h"
#include "transport/tcp_stream.h"
#include "transport/tls.h"
#include "transport/ws.h"

namespace pellix::core::outbound {
namespace {

using Json = nlohmann::json;

const transport::TlsConnector& tls_connector() {
  // Made on first use, when the environment (SSL_CERT_FILE) is final.
  static const transport::TlsConnector connector;
  return connector;
}

void note_fingerprint_once(const std::string& fingerprint) {
  static std::atomic<bool> noted{false};
  if (!noted.exchange(true)) {
    log::warn("tls: the uTLS fingerprint \"{}\" is not applied; connections use OpenSSL's own handshake", fingerprint);
  }
}

enum class Protocol : std::uint8_t { trojan, vless, vmess };
enum class Transport : std::uint8_t { none, ws, http };

class TlsFamilyOutbound : public Outbound {
 public:
  TlsFamilyOutbound(const config::Outbound& options, net::Dialer& dialer) : tag_(options.tag), dialer_(dialer) {
    const Json& json = options.json;
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(options.server, ec);
    server_ = ec ? Destination::from_name(options.server, options.server_port)
                 : Destination::from_address(address, options.server_port);
    if (options.type == "trojan") {
      protocol_ = Protocol::trojan;
      trojan_key_ = trojan_key(json.at("password").get<std::string>());
    } else {
      protocol_ = options.type == "vless" ? Protocol::vless : Protocol::vmess;
      const std::optional<Uuid> uuid = parse_uuid(json.at("uuid").get<std::string>());
      if (!uuid) throw CoreError(options.type + ": the user id is not a UUID");
      uuid_ = *uuid;
      if (protocol_ == Protocol::vmess) {
        const std::optional<VmessSecurity> security = vmess_security_by_name(json.value("security", "auto"));
        if (!security) throw CoreError("vmess: unknown security");
        security_ = *security;
      }
    }
    if (const auto tls = json.find("tls"); tls != json.end() && tls->is_object()) {
      tls_.enabled = tls->value("enabled", false);
      tls_.server_name = tls->value("server_name", "");
      tls_.insecure = tls->value("insecure", false);
      if (const auto alpn = tls->find("alpn"); alpn != tls->end() && alpn->is_array()) {
        for (const Json& a : *alpn) tls_.alpn.push_back(a.get<std::string>());
      }
      if (const auto utls = tls->find("utls");
          utls != tls->end() && utls->is_object() && utls->value("enabled", false)) {
        fingerprint_ = utls->value("fingerprint", "");
      }
    }
    const std::string host = tls_.server_name.empty() ? options.server : tls_.server_name;
    if (const auto t = json.find("transport"); t != json.end() && t->is_object()) {
      const std::string type = t->value("type", "");
      if (type == "ws") {
        transport_ = Transport::ws;
        ws_ = transport::ws_options(*t, host);
        // WebSocket needs HTTP/1.1 under it.
        if (tls_.alpn.empty()) tls_.alpn = {"http/1.1"};
      } else if (type == "http") {
        transport_ = Transport::http;
        h2_ = transport::h2_options(*t, host);
        tls_.alpn = {"h2"};
      } else {
        throw CoreError("transport \"" + type + "\" is not supported");
      }
    }
    const std::string network = json.value("network", "");
    tcp_ = network.empty() || network == "tcp";
    udp_ = network.empty() || network == "udp";
  }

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
    std::unique_ptr<Stream> under = co_await carrier();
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
    std::unique_ptr<Stream> under = co_await carrier();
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
  // The stream the protocol runs on: TCP, TLS over it, the transport over that.
  awaitable<std::unique_ptr<Stream>> carrier() {
    asio::ip::tcp::socket socket = co_await dialer_.connect_tcp(server_);
    std::unique_ptr<Stream> stream = std::make_unique<transport::TcpStream>(std::move(socket));
    if (tls_.enabled) {
      if (!fingerprint_.empty()) note_fingerprint_once(fingerprint_);
      // A named string, not a temporary: g++ 12 mishandles temporaries of a conditional
      // expression inside co_await.
      const std::string server_text = server_.is_name() ? server_.domain : server_.address.to_string();
      std::unique_ptr<transport::TlsStream> tls =
          co_await tls_connector().connect(std::move(stream), tls_, server_text);
      if (transport_ == Transport::http && tls->alpn() != "h2") {
        throw CoreError("http: the server did not agree to HTTP/2");
      }
      stream = std::move(tls);
    }
    switch (transport_) {
      case Transport::none:
        break;
      case Transport::ws:
        stream = co_await transport::ws_connect(std::move(stream), ws_);
        break;
      case Transport::http:
        stream = co_await transport::h2_connect(std::move(stream), h2_);
        break;
    }
    co_return stream;
  }

  std::string tag_;
  net::Dialer& dialer_;
  Destination server_;
  Protocol protocol_ = Protocol::trojan;
  std::string trojan_key_;
  Uuid uuid_{};
  VmessSecurity security_ = VmessSecurity::aes_128_gcm;
  config::Tls tls_;
  std::string fingerprint_;
  Transport transport_ = Transport::none;
  transport::WsOptions ws_;
  transport::H2Options h2_;
  bool tcp_ = true, udp_ = true;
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

std::optional<std::array<unsigned char, 16>> parse_uuid(std::string_view text) {
  std::array<unsigned char, 16> out{};
  std::size_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '-') {
      // Dashes only where the canonical form has them.
      if (i != 8 && i != 13 && i != 18 && i != 23) return std::nullopt;
      continue;
    }
    int v = -1;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    if (v < 0 || digits >= 32) return std::nullopt;
    out[digits / 2] = static_cast<unsigned char>(out[digits / 2] | (digits % 2 == 0 ? v << 4 : v));
    ++digits;
  }
  if (digits != 32) return std::nullopt;
  return out;
}

std::unique_ptr<Outbound> make_tls_family_outbound(const config::Outbound& options, net::Dialer& dialer) {
  return std::make_unique<TlsFamilyOutbound>(options, dialer);
}

}  // namespace pellix::core::outbound
