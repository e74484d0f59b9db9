#include "outbound/outbound.h"
#include "transport/tcp_stream.h"

namespace pellix::core::outbound {
namespace {

asio::ip::address choose_family(const std::vector<asio::ip::address>& addresses, bool v6_socket) {
  for (const asio::ip::address& a : addresses) {
    if (a.is_v6() == v6_socket) return a;
  }
  if (v6_socket && !addresses.empty()) {
    return asio::ip::make_address_v6(asio::ip::v4_mapped, addresses.front().to_v4());
  }
  throw CoreError("no address of the socket's family");
}

class UdpPacketConn : public PacketConn {
 public:
  UdpPacketConn(asio::ip::udp::socket socket, net::Dialer& dialer) : socket_(std::move(socket)), dialer_(dialer) {}

  awaitable<void> send_to(asio::const_buffer payload, const Destination& to) override {
    asio::ip::address address = to.address;
    if (to.is_name()) {
      // Datagrams to one name come in runs: resolve it once per run.
      if (to.domain != last_name_) {
        last_address_ = choose_family(co_await dialer_.resolve(to), socket_.local_endpoint().address().is_v6());
        last_name_ = to.domain;
      }
      address = last_address_;
    } else if (address.is_v4() && socket_.local_endpoint().address().is_v6()) {
      address = asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
    }
    co_await socket_.async_send_to(payload, asio::ip::udp::endpoint(address, to.port), use_awaitable);
  }

  awaitable<std::pair<std::size_t, Destination>> receive_from(asio::mutable_buffer buffer) override {
    asio::ip::udp::endpoint from;
    const std::size_t n = co_await socket_.async_receive_from(buffer, from, use_awaitable);
    asio::ip::address address = from.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    co_return std::pair{n, Destination::from_address(address, from.port())};
  }

  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::ip::udp::socket socket_;
  net::Dialer& dialer_;
  std::string last_name_;
  asio::ip::address last_address_;
};

class DirectOutbound : public Outbound {
 public:
  DirectOutbound(std::string tag, net::Dialer& dialer) : tag_(std::move(tag)), dialer_(dialer) {}
  const std::string& tag() const override { return tag_; }
  std::string_view type() const override { return "direct"; }

  awaitable<std::unique_ptr<Stream>> connect(const Destination& to) override {
    co_return std::make_unique<transport::TcpStream>(co_await dialer_.connect_tcp(to));
  }

  awaitable<std::unique_ptr<PacketConn>> listen_packet(const Destination& first) override {
    asio::ip::address peer = first.address;
    if (first.is_name()) {
      const std::vector<asio::ip::address> addresses = co_await dialer_.resolve(first);
      if (addresses.empty()) throw CoreError("no address for " + first.domain);
      peer = addresses.front();
    }
    co_return make_udp_packet_conn(dialer_.open_udp(peer), dialer_);
  }

 private:
  std::string tag_;
  net::Dialer& dialer_;
};

}  // namespace

std::unique_ptr<PacketConn> make_udp_packet_conn(asio::ip::udp::socket socket, net::Dialer& dialer) {
  return std::make_unique<UdpPacketConn>(std::move(socket), dialer);
}

std::unique_ptr<Outbound> make_direct_outbound(const std::string& tag, net::Dialer& dialer) {
  return std::make_unique<DirectOutbound>(tag, dialer);
}

}  // namespace pellix::core::outbound
