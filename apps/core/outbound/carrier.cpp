#include "outbound/carrier.h"

#include <atomic>

#include "common/log.h"
#include "transport/tcp_stream.h"
#include "transport/tls.h"

namespace pellix::core::outbound {
namespace {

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

}  // namespace

Carrier::Carrier(config::CarrierOptions options, net::Dialer& dialer) : options_(std::move(options)), dialer_(dialer) {
  const Destination& server = options_.server;
  std::string host = options_.tls.server_name;
  if (host.empty()) host = server.is_name() ? server.domain : server.address.to_string();
  if (const auto* ws = std::get_if<config::WsTransport>(&options_.transport)) {
    ws_ = transport::ws_options(*ws, host);
    // WebSocket needs HTTP/1.1 under it.
    if (options_.tls.alpn.empty()) options_.tls.alpn = {"http/1.1"};
  } else if (const auto* http = std::get_if<config::HttpTransport>(&options_.transport)) {
    h2_ = transport::h2_options(*http, host);
    options_.tls.alpn = {"h2"};
  }
  if (options_.plugin) {
    plugin_ = std::make_unique<Sip003Plugin>(options_.plugin->plugin, options_.plugin->options, server, dialer_);
  }
}

std::vector<Destination> Carrier::helper_servers() const {
  if (plugin_) return plugin_->servers();
  return {};
}

awaitable<std::unique_ptr<Stream>> Carrier::connect() {
  Reached reached = co_await connect_reaching();
  co_return std::move(reached.stream);
}

awaitable<Carrier::Reached> Carrier::connect_reaching() {
  Reached reached;
  if (plugin_) {
    reached.stream = co_await plugin_->connect();
  } else {
    asio::ip::tcp::socket socket = co_await dialer_.connect_tcp(options_.server);
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
    if (!ec) reached.address = peer.address();
    reached.stream = std::make_unique<transport::TcpStream>(std::move(socket));
  }
  const bool http2 = std::holds_alternative<config::HttpTransport>(options_.transport);
  if (options_.tls.enabled) {
    if (!options_.utls_fingerprint.empty()) note_fingerprint_once(options_.utls_fingerprint);
    // A named string, not a temporary: g++ 12 mishandles temporaries of a conditional
    // expression inside co_await.
    const std::string server_text =
        options_.server.is_name() ? options_.server.domain : options_.server.address.to_string();
    std::unique_ptr<transport::TlsStream> tls =
        co_await tls_connector().connect(std::move(reached.stream), options_.tls, server_text);
    if (http2 && tls->alpn() != "h2") throw CoreError("http: the server did not agree to HTTP/2");
    reached.stream = std::move(tls);
  }
  if (std::holds_alternative<config::WsTransport>(options_.transport)) {
    reached.stream = co_await transport::ws_connect(std::move(reached.stream), ws_);
  } else if (http2) {
    reached.stream = co_await transport::h2_connect(std::move(reached.stream), h2_);
  }
  co_return reached;
}

}  // namespace pellix::core::outbound
