#include "inbound/mixed.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

#include "common/log.h"
#include "common/text.h"
#include "common/timeout.h"
#include "outbound/socks_address.h"
#include "outbound/stream_io.h"
#include "route/dispatcher.h"
#include "transport/tcp_stream.h"

namespace pellix::core::inbound {
namespace {

using outbound::HandshakeReader;

// A name a client may ask for, over SOCKS as over HTTP: at most 253 bytes (the longest DNS name
// in text), nothing that splits a line or a URL, and no control byte that would reach the log.
bool acceptable_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '/' || c == '@') return false;
  }
  return true;
}

// Compares by digest, so the time taken tells nothing of where the texts differ, nor of the
// expected one's length.
bool same_secret(std::string_view given, std::string_view expected) {
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

// "host", "host:port", "[v6]", "[v6]:port" → a destination; nullopt for anything else.
std::optional<Destination> parse_authority(std::string_view authority, std::uint16_t default_port) {
  std::string_view host = authority;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port_text = rest.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  std::uint32_t port = default_port;
  if (!port_text.empty()) {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    port = static_cast<std::uint32_t>(std::stoul(std::string(port_text)));
  }
  if (port == 0 || port > 65535 || !acceptable_name(host)) return std::nullopt;
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  if (!ec) return Destination::from_address(address, static_cast<std::uint16_t>(port));
  if (authority.starts_with('[')) return std::nullopt;
  return Destination::from_name(std::string(host), static_cast<std::uint16_t>(port));
}

struct UdpAssociation {
  explicit UdpAssociation(asio::ip::udp::socket s) : socket(std::move(s)) {}
  asio::ip::udp::socket socket;
  std::unique_ptr<PacketConn> conn;
  // The one client it serves: the control connection's address, and the port the client named
  // in its request or else the one its first datagram came from.
  asio::ip::udp::endpoint client;
  void close() {
    boost::system::error_code ignored;
    socket.close(ignored);
    if (conn) conn->close();
  }
};

class MixedInboundImpl : public MixedInbound {
 public:
  MixedInboundImpl(Executor executor, const config::MixedInbound& options, Dispatcher& dispatcher, MixedOptions limits)
      : executor_(executor), options_(options), dispatcher_(dispatcher), limits_(limits), acceptor_(executor) {
    for (const config::ProxyUser& user : options_.users) {
      basic_credentials_.push_back(base64(user.username + ":" + user.password));
    }
  }

  void start() override {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(options_.listen), options_.listen_port);
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      throw CoreError("inbound " + options_.tag + ": listen on " + options_.listen + ":" +
                      std::to_string(options_.listen_port) + ": " + ec.message());
    }
    asio::co_spawn(executor_, accept_loop(), asio::detached);
  }

  void stop() override {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  asio::ip::tcp::endpoint local_endpoint() const override { return acceptor_.local_endpoint(); }

 private:
  awaitable<void> accept_loop() {
    asio::steady_timer pause(executor_);
    while (acceptor_.is_open()) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
      if (ec) {
        // Out of descriptors under a flood: the connections already open go on; new ones wait
        // in the backlog until some close.
        log::warn("inbound {}: accept: {}", options_.tag, ec.message());
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      asio::co_spawn(executor_, serve(std::move(socket)), asio::detached);
    }
  }

  awaitable<void> serve(asio::ip::tcp::socket socket) {
    Metadata metadata;
    metadata.inbound = options_.tag;
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
    metadata.source_address = peer.address();
    metadata.source_port = peer.port();
    auto stream = std::make_unique<transport::TcpStream>(std::move(socket));
    std::optional<Deadline> deadline;
    try {
      deadline.emplace(executor_, limits_.handshake_timeout, [s = stream.get()] { s->close(); });
      HandshakeReader reader(*stream, "inbound " + options_.tag);
      const std::string first = co_await reader.exactly(1);
      std::string prefix;
      if (first[0] == '\x05') {
        const bool associate = co_await socks_handshake(*stream, reader, metadata);
        deadline.reset();
        if (associate) {
          co_await udp_associate(std::move(stream), metadata);
          co_return;
        }
      } else {
        reader.unread(1);
        prefix = co_await http_handshake(*stream, reader, metadata);
        deadline.reset();
      }
      prefix += reader.rest();
      co_await dispatcher_.handle_stream(with_prefix(std::move(stream), std::move(prefix)), std::move(metadata));
    } catch (const std::exception& e) {
      const bool timed_out = deadline && deadline->expired();
      log::warn("[{}] {}: {}", options_.tag, route::describe(metadata), timed_out ? "handshake timed out" : e.what());
      if (stream) stream->close();
    }
  }

  // Returns true for UDP ASSOCIATE, false for CONNECT (the destination is in `metadata`).
  awaitable<bool> socks_handshake(Stream& stream, HandshakeReader& reader, Metadata& metadata) {
    const std::string count = co_await reader.exactly(1);
    const std::string methods = co_await reader.exactly(static_cast<unsigned char>(count[0]));
    if (options_.users.empty()) {
      if (methods.find('\x00') == std::string::npos) {
        co_await stream.write(asio::buffer(std::string("\x05\xFF", 2)));
        throw CoreError("socks: the client offers no method without authentication");
      }
      co_await stream.write(asio::buffer(std::string("\x05\x00", 2)));
    } else {
      if (methods.find('\x02') == std::string::npos) {
        co_await stream.write(asio::buffer(std::string("\x05\xFF", 2)));
        throw CoreError("socks: the client offers no user name and password");
      }
      co_await stream.write(asio::buffer(std::string("\x05\x02", 2)));
      co_await socks_login(stream, reader);
    }
    const std::string head = co_await reader.exactly(3);
    if (head[0] != 5) throw CoreError("socks: bad request");
    std::optional<Destination> to = co_await outbound::read_socks_address(reader);
    if (!to) {
      co_await stream.write(asio::buffer(std::string("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10)));
      throw CoreError("socks: address type not supported");
    }
    if (to->is_name() && !acceptable_name(to->domain)) {
      co_await stream.write(asio::buffer(std::string("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10)));
      throw CoreError("socks: bad name");
    }
    metadata.destination = *to;
    if (head[1] == 0x01) {
      // Answered before the outbound connects: a failure shows to the client as the end of the
      // stream.
      co_await stream.write(asio::buffer(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)));
      co_return false;
    }
    if (head[1] == 0x03) co_return true;
    co_await stream.write(asio::buffer(std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10)));
    throw CoreError("socks: command not supported");
  }

  // RFC 1929: a version byte (1), the user name and the password, each after its length byte.
  // A wrong pair gets status 1 and the end of the connection.
  awaitable<void> socks_login(Stream& stream, HandshakeReader& reader) {
    const std::string version = co_await reader.exactly(1);
    if (version[0] != 1) throw CoreError("socks: bad authentication version");
    const std::string user_length = co_await reader.exactly(1);
    const std::string user = co_await reader.exactly(static_cast<unsigned char>(user_length[0]));
    const std::string password_length = co_await reader.exactly(1);
    const std::string password = co_await reader.exactly(static_cast<unsigned char>(password_length[0]));
    bool accepted = false;
    // Every user is tried, so the time does not tell which one a name belongs to.
    for (const config::ProxyUser& u : options_.users) {
      accepted = (same_secret(user, u.username) & same_secret(password, u.password)) | accepted;
    }
    if (!accepted) {
      co_await stream.write(asio::buffer(std::string("\x01\x01", 2)));
      throw CoreError("socks: wrong user name or password");
    }
    co_await stream.write(asio::buffer(std::string("\x01\x00", 2)));
  }

  // Whether the head of an HTTP request carries one of the users as basic authentication (its
  // first Proxy-Authorization field counts).
  bool http_authorized(const transport::HttpHead& head) const {
    const std::optional<std::string_view> value = head.field("Proxy-Authorization");
    if (!value || value->size() < 6 || !iequals(value->substr(0, 6), "Basic ")) return false;
    std::string_view token = value->substr(6);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    if (token.empty()) return false;
    bool accepted = false;
    for (const std::string& expected : basic_credentials_) accepted = same_secret(token, expected) | accepted;
    return accepted;
  }

  awaitable<void> udp_associate(std::unique_ptr<transport::TcpStream> control, Metadata metadata) {
    metadata.network = Network::udp;
    const asio::ip::address client_address = metadata.source_address;
    // The port the client said it sends from (RFC 1928 section 7); zero when it does not know.
    const std::uint16_t declared_port = metadata.destination.port;
    auto association = std::make_shared<UdpAssociation>(
        asio::ip::udp::socket(executor_, asio::ip::udp::endpoint(asio::ip::make_address(options_.listen), 0)));
    if (declared_port != 0) association->client = asio::ip::udp::endpoint(client_address, declared_port);
    std::string reply("\x05\x00\x00", 3);
    const asio::ip::udp::endpoint bound = association->socket.local_endpoint();
    outbound::put_socks_address(reply, Destination::from_address(bound.address(), bound.port()));
    co_await control->write(asio::buffer(reply));
    // The association lives as long as its control connection.
    asio::co_spawn(executor_, watch_control(std::move(control), association), asio::detached);
    Deadline idle(executor_, limits_.udp_idle_timeout, [association] { association->close(); });
    std::array<char, 65536> in;
    try {
      for (;;) {
        asio::ip::udp::endpoint from;
        const std::size_t n = co_await association->socket.async_receive_from(asio::buffer(in), from, use_awaitable);
        // Another program of this machine may find the port: only the client is served.
        if (from.address() != client_address) continue;
        if (association->client.port() != 0 && from != association->client) continue;
        if (n < 4 || in[2] != 0) continue;
        std::optional<outbound::ParsedAddress> to;
        try {
          to = outbound::parse_socks_address(std::string_view(in.data() + 3, n - 3));
        } catch (const CoreError&) {
        }
        if (!to || (to->destination.is_name() && !acceptable_name(to->destination.domain))) continue;
        idle.extend();
        association->client = from;
        if (!association->conn) {
          metadata.destination = to->destination;
          association->conn = co_await dispatcher_.open_packet(metadata);
          asio::co_spawn(executor_, downlink(association, idle), asio::detached);
        }
        const std::size_t head = 3 + to->size;
        co_await association->conn->send_to(asio::buffer(in.data() + head, n - head), to->destination);
      }
    } catch (const std::exception& e) {
      if (!idle.expired() && association->socket.is_open()) {
        log::warn("[{}] {}: {}", options_.tag, route::describe(metadata), e.what());
      }
    }
    association->close();
  }

  static awaitable<void> watch_control(std::unique_ptr<transport::TcpStream> control,
                                       std::shared_ptr<UdpAssociation> association) {
    char sink[256];
    try {
      while (co_await control->read_some(asio::buffer(sink)) > 0) {
      }
    } catch (const std::exception&) {
    }
    association->close();
  }

  static awaitable<void> downlink(std::shared_ptr<UdpAssociation> association, Deadline& idle) {
    std::array<char, 65536> in;
    try {
      for (;;) {
        auto [n, from] = co_await association->conn->receive_from(asio::buffer(in));
        std::string packet("\x00\x00\x00", 3);
        outbound::put_socks_address(packet, from);
        packet.append(in.data(), n);
        if (!association->socket.is_open()) break;
        // `idle` lives while the association's socket is open, which the line above checked.
        idle.extend();
        co_await association->socket.async_send_to(asio::buffer(packet), association->client, use_awaitable);
      }
    } catch (const std::exception&) {
    }
    association->close();
  }

  // Returns what goes to the target before the rest of the client's bytes: nothing after a
  // CONNECT, the rewritten head of a plain request.
  awaitable<std::string> http_handshake(Stream& stream, HandshakeReader& reader, Metadata& metadata) {
    const auto head = co_await reader.http_head(transport::HttpHeadKind::request, 64 * 1024);
    if (!head) {
      co_await bad_request(stream);
      throw CoreError("http: bad request line");
    }
    const std::string& method = head->method;
    const std::string& target = head->target;
    if (!options_.users.empty() && !http_authorized(*head)) {
      co_await stream.write(asio::buffer(
          std::string("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"pellix\"\r\n"
                      "Connection: close\r\nContent-Length: 0\r\n\r\n")));
      throw CoreError("http: proxy authentication failed");
    }
    if (method == "CONNECT") {
      std::optional<Destination> to = parse_authority(target, 443);
      if (!to) {
        co_await bad_request(stream);
        throw CoreError("http: bad CONNECT target");
      }
      metadata.destination = *to;
      co_await stream.write(asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
      co_return std::string();
    }
    // A plain request in absolute form: sent on to the target in origin form, as the only
    // request of this connection (the next one may be for another host).
    constexpr std::string_view kScheme = "http://";
    if (target.size() <= kScheme.size() || !iequals(std::string_view(target).substr(0, kScheme.size()), kScheme)) {
      co_await bad_request(stream);
      throw CoreError("http: not a proxy request");
    }
    const std::string rest = target.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::optional<Destination> to = parse_authority(authority, 80);
    if (!to) {
      co_await bad_request(stream);
      throw CoreError("http: bad request target");
    }
    metadata.destination = *to;
    std::string forwarded = method + " " + path + (head->version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    for (const transport::HttpField& field : head->fields) {
      const std::string& name = field.name;
      if (iequals(name, "Proxy-Connection") || iequals(name, "Proxy-Authorization") || iequals(name, "Connection") ||
          iequals(name, "Keep-Alive")) {
        continue;
      }
      forwarded += name + ": " + field.value + "\r\n";
    }
    forwarded += "Connection: close\r\n\r\n";
    co_return forwarded;
  }

  static awaitable<void> bad_request(Stream& stream) {
    co_await stream.write(
        asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")));
  }

  Executor executor_;
  config::MixedInbound options_;
  Dispatcher& dispatcher_;
  MixedOptions limits_;
  // "user:password" in Base64 for each user, as a Proxy-Authorization header carries it.
  std::vector<std::string> basic_credentials_;
  asio::ip::tcp::acceptor acceptor_;
};

}  // namespace

std::unique_ptr<MixedInbound> make_mixed_inbound(Executor executor, const config::MixedInbound& options,
                                                 Dispatcher& dispatcher, MixedOptions limits) {
  return std::make_unique<MixedInboundImpl>(executor, options, dispatcher, limits);
}

}  // namespace pellix::core::inbound
