#include "outbound/vless.h"

#include "common/log.h"
#include "outbound/tls_family_io.h"

namespace pellix::core::outbound {
namespace {

// Reads and checks the server's answer header.
awaitable<bool> read_answer(StreamReader& reader) {
  const bool more = co_await reader.need(2, true);
  if (!more) {
    throw CoreError("vless: the server closed the connection without answering (wrong user id?)");
  }
  const std::string_view head = reader.peek(2);
  if (head[0] != 0) throw CoreError("vless: the server answered with an unknown version");
  const std::size_t addons = static_cast<unsigned char>(head[1]);
  co_await reader.need(2 + addons);
  reader.skip(2 + addons);
  co_return true;
}

class VlessStream : public Stream {
 public:
  explicit VlessStream(std::unique_ptr<Stream> under) : under_(std::move(under)), reader_(*under_, "vless") {}

  awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    if (!answered_) {
      co_await read_answer(reader_);
      answered_ = true;
    }
    co_return co_await reader_.read_some(buffer);
  }
  awaitable<void> write(asio::const_buffer buffer) override { co_await under_->write(buffer); }
  void shutdown_send() override { under_->shutdown_send(); }
  void close() override { under_->close(); }

 private:
  std::unique_ptr<Stream> under_;
  StreamReader reader_;
  bool answered_ = false;
};

class VlessPacketConn : public PacketConn {
 public:
  VlessPacketConn(std::unique_ptr<Stream> under, Destination peer)
      : under_(std::move(under)), reader_(*under_, "vless"), peer_(std::move(peer)) {}

  awaitable<void> send_to(asio::const_buffer payload, const Destination& to) override {
    if (!(to == peer_)) {
      log::debug("vless: dropped a datagram to {}: the association is bound to {}", to.to_string(), peer_.to_string());
      co_return;
    }
    if (payload.size() > 0xFFFF) throw CoreError("vless: datagram too large");
    std::string packet;
    packet += static_cast<char>(payload.size() >> 8);
    packet += static_cast<char>(payload.size() & 0xFF);
    packet.append(static_cast<const char*>(payload.data()), payload.size());
    co_await under_->write(asio::buffer(packet));
  }

  awaitable<std::pair<std::size_t, Destination>> receive_from(asio::mutable_buffer buffer) override {
    if (!answered_) {
      co_await read_answer(reader_);
      answered_ = true;
    }
    const bool more = co_await reader_.need(2, true);
    if (!more) throw CoreError("vless: the server closed the UDP association");
    const std::string_view head = reader_.peek(2);
    const std::size_t length = static_cast<unsigned char>(head[0]) << 8 | static_cast<unsigned char>(head[1]);
    reader_.skip(2);
    co_await reader_.need(length);
    const std::size_t n = std::min(length, buffer.size());
    std::memcpy(buffer.data(), reader_.peek(n).data(), n);
    reader_.skip(length);
    co_return std::pair{n, peer_};
  }

  void close() override { under_->close(); }

 private:
  std::unique_ptr<Stream> under_;
  StreamReader reader_;
  Destination peer_;
  bool answered_ = false;
};

}  // namespace

std::string vless_request(const Uuid& user, std::uint8_t command, const Destination& to) {
  std::string out;
  out += '\x00';
  out.append(reinterpret_cast<const char*>(user.data()), user.size());
  out += '\x00';  // no add-ons
  out += static_cast<char>(command);
  put_port_first_address(out, to, "vless");
  return out;
}

awaitable<std::unique_ptr<Stream>> vless_connect(std::unique_ptr<Stream> under, const Uuid& user,
                                                 const Destination& to) {
  const std::string request = vless_request(user, 1, to);
  co_await under->write(asio::buffer(request));
  co_return std::make_unique<VlessStream>(std::move(under));
}

awaitable<std::unique_ptr<PacketConn>> vless_listen_packet(std::unique_ptr<Stream> under, const Uuid& user,
                                                           const Destination& first) {
  const std::string request = vless_request(user, 2, first);
  co_await under->write(asio::buffer(request));
  co_return std::make_unique<VlessPacketConn>(std::move(under), first);
}

}  // namespace pellix::core::outbound
