#include "outbound/trojan.h"

#include <openssl/evp.h>

#include "common/log.h"
#include "outbound/socks_address.h"
#include "outbound/tls_family_io.h"

namespace pellix::core::outbound {
namespace {

// After the header the session is the stream itself. A Trojan server answers nothing of its own,
// and one that does not know the password hands the connection to its fallback, which mostly
// ends it at once: an end before the first byte is the only sign of a refused password, so it is
// told in the log (still passed on as an orderly end, since a target may also close unanswered).
class TrojanStream : public Stream {
 public:
  TrojanStream(std::unique_ptr<Stream> under, Destination to) : under_(std::move(under)), to_(std::move(to)) {}

  awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    const std::size_t n = co_await under_->read_some(buffer);
    if (n == 0 && !received_) {
      log::warn("trojan: {}: the server ended the connection without sending anything (wrong password?)",
                to_.to_string());
    }
    received_ = received_ || n > 0;
    co_return n;
  }
  awaitable<void> write(asio::const_buffer buffer) override { co_await under_->write(buffer); }
  void shutdown_send() override { under_->shutdown_send(); }
  void close() override { under_->close(); }

 private:
  std::unique_ptr<Stream> under_;
  Destination to_;
  bool received_ = false;
};

class TrojanPacketConn : public PacketConn {
 public:
  explicit TrojanPacketConn(std::unique_ptr<Stream> under) : under_(std::move(under)), reader_(*under_, "trojan") {}

  awaitable<void> send_to(asio::const_buffer payload, const Destination& to) override {
    const std::string packet =
        trojan_packet(to, std::string_view(static_cast<const char*>(payload.data()), payload.size()));
    co_await under_->write(asio::buffer(packet));
  }

  awaitable<std::pair<std::size_t, Destination>> receive_from(asio::mutable_buffer buffer) override {
    // Address, length, CRLF, payload; the address is at most 1 + 1 + 255 + 2 bytes.
    const bool more = co_await reader_.need(1, true);
    if (!more) throw CoreError("trojan: the server closed the UDP association");
    std::optional<ParsedAddress> address;
    for (std::size_t want = 4;; want += 16) {
      address = parse_socks_address(reader_.unread());
      if (address) break;
      co_await reader_.need(std::min<std::size_t>(want, 260));
    }
    co_await reader_.need(address->size + 4);
    const std::string_view head = reader_.peek(address->size + 4);
    const std::size_t length =
        static_cast<unsigned char>(head[address->size]) << 8 | static_cast<unsigned char>(head[address->size + 1]);
    if (head.substr(address->size + 2, 2) != "\r\n") throw CoreError("trojan: malformed UDP packet from the server");
    reader_.skip(address->size + 4);
    co_await reader_.need(length);
    const std::size_t n = std::min(length, buffer.size());
    std::memcpy(buffer.data(), reader_.peek(n).data(), n);
    reader_.skip(length);
    co_return std::pair{n, address->destination};
  }

  void close() override { under_->close(); }

 private:
  std::unique_ptr<Stream> under_;
  StreamReader reader_;
};

}  // namespace

std::string trojan_key(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(password.data(), password.size(), digest, &size, EVP_sha224(), nullptr) != 1) {
    throw CoreError("trojan: SHA-224 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string trojan_request(std::string_view key, std::uint8_t command, const Destination& to) {
  std::string out(key);
  out += "\r\n";
  out += static_cast<char>(command);
  put_socks_address(out, to);
  out += "\r\n";
  return out;
}

std::string trojan_packet(const Destination& to, std::string_view payload) {
  if (payload.size() > 0xFFFF) throw CoreError("trojan: datagram too large");
  std::string out;
  put_socks_address(out, to);
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size() & 0xFF);
  out += "\r\n";
  out += payload;
  return out;
}

awaitable<std::unique_ptr<Stream>> trojan_connect(std::unique_ptr<Stream> under, const std::string& key,
                                                  const Destination& to) {
  const std::string request = trojan_request(key, 1, to);
  co_await under->write(asio::buffer(request));
  co_return std::make_unique<TrojanStream>(std::move(under), to);
}

awaitable<std::unique_ptr<PacketConn>> trojan_listen_packet(std::unique_ptr<Stream> under, const std::string& key,
                                                            const Destination& first) {
  const std::string request = trojan_request(key, 3, first);
  co_await under->write(asio::buffer(request));
  co_return std::make_unique<TrojanPacketConn>(std::move(under));
}

}  // namespace pellix::core::outbound
