// SOCKS5 client (RFC 1928) with user and password authentication (RFC 1929): CONNECT, and UDP
// ASSOCIATE whose association lives as long as its control connection.
#include <cstring>

#include "common/log.h"
#include "outbound/carrier.h"
#include "outbound/outbound.h"
#include "outbound/socks_address.h"
#include "outbound/stream_io.h"

namespace pellix::core::outbound {
namespace {

std::string reply_text(unsigned code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection not allowed by the server's rules";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "reply " + std::to_string(code);
  }
}

struct Credentials {
  std::string username;
  std::string password;
  bool given() const { return !username.empty() || !password.empty(); }
};

// Greets, authenticates and sends one request; returns the server's bound address.
awaitable<Destination> handshake(Stream& stream, HandshakeReader& reader, const Credentials& credentials,
                                 std::uint8_t command, const Destination& target) {
  std::string greeting = credentials.given() ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  co_await stream.write(asio::buffer(greeting));
  const std::string choice = co_await reader.exactly(2);
  if (choice[0] != 5) throw CoreError("socks: not a SOCKS5 server");
  const auto method = static_cast<unsigned char>(choice[1]);
  if (method == 0x02) {
    if (!credentials.given()) throw CoreError("socks: the server asks for a user name and password");
    std::string auth = "\x01";
    auth += static_cast<char>(credentials.username.size());
    auth += credentials.username;
    auth += static_cast<char>(credentials.password.size());
    auth += credentials.password;
    co_await stream.write(asio::buffer(auth));
    const std::string status = co_await reader.exactly(2);
    if (status[1] != 0) throw CoreError("socks: the server refused the user name and password");
  } else if (method != 0x00) {
    throw CoreError("socks: the server accepts none of our authentication methods");
  }
  std::string request = {'\x05', static_cast<char>(command), '\x00'};
  put_socks_address(request, target);
  co_await stream.write(asio::buffer(request));
  const std::string head = co_await reader.exactly(3);
  if (head[0] != 5) throw CoreError("socks: bad reply from the server");
  if (head[1] != 0) throw CoreError("socks: " + reply_text(static_cast<unsigned char>(head[1])));
  std::optional<Destination> bound = co_await read_socks_address(reader);
  if (!bound) throw CoreError("socks: bad address type in the server's reply");
  co_return *bound;
}

// The association: the control connection and the relay socket, shared with the watcher that
// ends the association when the server closes the control connection.
struct Association {
  Association(std::unique_ptr<Stream> c, asio::ip::udp::socket s) : control(std::move(c)), socket(std::move(s)) {}
  std::unique_ptr<Stream> control;
  asio::ip::udp::socket socket;
  void close() {
    control->close();
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

awaitable<void> watch_control(std::shared_ptr<Association> association) {
  char sink[512];
  try {
    while (co_await association->control->read_some(asio::buffer(sink)) > 0) {
    }
  } catch (const std::exception&) {
  }
  association->close();
}

class SocksPacketConn : public PacketConn {
 public:
  SocksPacketConn(std::shared_ptr<Association> association, asio::ip::udp::endpoint relay, net::Dialer& dialer)
      : association_(std::move(association)), relay_(relay), dialer_(dialer) {}
  ~SocksPacketConn() override { association_->close(); }

  awaitable<void> send_to(asio::const_buffer payload, const Destination& to) override {
    std::string packet("\x00\x00\x00", 3);
    put_socks_address(packet, to);
    packet.append(static_cast<const char*>(payload.data()), payload.size());
    co_await association_->socket.async_send_to(asio::buffer(packet), relay_, use_awaitable);
  }

  awaitable<std::pair<std::size_t, Destination>> receive_from(asio::mutable_buffer buffer) override {
    for (;;) {
      asio::ip::udp::endpoint from;
      const std::size_t n = co_await association_->socket.async_receive_from(asio::buffer(in_), from, use_awaitable);
      if (from != relay_ || n < 4 || in_[2] != 0) continue;  // a stranger's, or a fragment
      std::optional<ParsedAddress> address;
      try {
        address = parse_socks_address(std::string_view(in_.data() + 3, n - 3));
      } catch (const CoreError&) {
      }
      if (!address) continue;
      const std::size_t head = 3 + address->size;
      const std::size_t size = std::min(n - head, buffer.size());
      std::memcpy(buffer.data(), in_.data() + head, size);
      co_return std::pair{size, address->destination};
    }
  }

  void close() override { association_->close(); }

 private:
  std::shared_ptr<Association> association_;
  asio::ip::udp::endpoint relay_;
  [[maybe_unused]] net::Dialer& dialer_;
  std::array<char, 65536> in_;
};

class SocksOutbound : public Outbound {
 public:
  SocksOutbound(std::string tag, const config::SocksOptions& options, net::Dialer& dialer)
      : tag_(std::move(tag)),
        dialer_(dialer),
        carrier_(options.carrier, dialer),
        credentials_{.username = options.username, .password = options.password},
        tcp_(options.network.tcp),
        udp_(options.network.udp) {}

  const std::string& tag() const override { return tag_; }
  std::string_view type() const override { return "socks"; }

  awaitable<std::unique_ptr<Stream>> connect(const Destination& to) override {
    if (!tcp_) throw CoreError("socks: TCP is switched off for this server");
    std::unique_ptr<Stream> stream = co_await carrier_.connect();
    HandshakeReader reader(*stream, "socks");
    co_await handshake(*stream, reader, credentials_, 0x01, to);
    co_return with_prefix(std::move(stream), reader.rest());
  }

  awaitable<std::unique_ptr<PacketConn>> listen_packet(const Destination&) override {
    if (!udp_) throw CoreError("socks: UDP is switched off for this server");
    Carrier::Reached reached = co_await carrier_.connect_reaching();
    std::unique_ptr<Stream> control = std::move(reached.stream);
    const asio::ip::address server_address = reached.address;
    HandshakeReader reader(*control, "socks");
    // The client's own address is not known before the socket exists; zeros ask the server to
    // accept datagrams from wherever this association's first one comes.
    const Destination any =
        Destination::from_address(server_address.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                         : asio::ip::address(asio::ip::address_v6::any()),
                                  0);
    Destination bound = co_await handshake(*control, reader, credentials_, 0x03, any);
    asio::ip::address relay_address = bound.is_name() ? server_address : bound.address;
    if (relay_address.is_unspecified()) relay_address = server_address;
    asio::ip::udp::socket socket = dialer_.open_udp(relay_address);
    auto association = std::make_shared<Association>(std::move(control), std::move(socket));
    asio::co_spawn(association->socket.get_executor(), watch_control(association), asio::detached);
    co_return std::make_unique<SocksPacketConn>(association, asio::ip::udp::endpoint(relay_address, bound.port),
                                                dialer_);
  }

 private:
  std::string tag_;
  net::Dialer& dialer_;
  Carrier carrier_;
  Credentials credentials_;
  bool tcp_ = true, udp_ = true;
};

}  // namespace

std::unique_ptr<Outbound> make_socks_outbound(const std::string& tag, const config::SocksOptions& options,
                                              net::Dialer& dialer) {
  return std::make_unique<SocksOutbound>(tag, options, dialer);
}

}  // namespace pellix::core::outbound
