#include "outbound/shadowsocks.h"

#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/log.h"
#include "outbound/carrier.h"
#include "outbound/socks_address.h"

namespace pellix::core::outbound {
namespace {

const EVP_CIPHER* evp_cipher(Cipher cipher) {
  switch (cipher) {
    case Cipher::aes_128_gcm:
      return EVP_aes_128_gcm();
    case Cipher::aes_256_gcm:
      return EVP_aes_256_gcm();
    case Cipher::chacha20_ietf_poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

[[noreturn]] void crypto_failure(const char* what) { throw CoreError(std::string("shadowsocks: ") + what + " failed"); }

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) crypto_failure("RAND_bytes");
  return out;
}

std::string subkey(std::string_view key, std::string_view salt) {
  return hkdf_sha1(key, salt, "ss-subkey", key.size());
}

// Buffers are plain arrays: a bulk transfer passes every byte through them, and a std::string
// would zero-fill on each resize.
class ShadowsocksStream : public Stream {
 public:
  ShadowsocksStream(std::unique_ptr<Stream> under, Cipher cipher, std::string key, const Destination& target)
      : under_(std::move(under)), cipher_(cipher), key_(std::move(key)), in_(new char[kInCapacity]) {
    put_socks_address(header_, target);
  }

  // Hands over every chunk already read in whole that fits, not one chunk per call, so that the
  // relay writes fewer, larger pieces (and the TUN carries fewer, larger segments).
  awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    char* out = static_cast<char*>(buffer.data());
    std::size_t room = buffer.size();
    std::size_t n = 0;
    if (plain_pos_ == plain_size_) {
      // The first chunk is waited for; one that fits goes straight into the caller's buffer.
      const bool direct = room >= kMaxChunk;
      const std::size_t got = co_await read_chunk(direct ? out : nullptr);
      if (got == 0) co_return 0;
      if (direct) n = got;
    }
    if (plain_pos_ < plain_size_) {
      n = std::min(room, plain_size_ - plain_pos_);
      std::memcpy(out, plain_.get() + plain_pos_, n);
      plain_pos_ += n;
      if (plain_pos_ < plain_size_) co_return n;
    }
    room -= n;
    while (room >= kMaxChunk) {
      const std::size_t more = open_buffered_chunk(out + n);
      if (more == 0) break;
      n += more;
      room -= more;
    }
    co_return n;
  }

  awaitable<void> write(asio::const_buffer buffer) override {
    std::string_view data(static_cast<const char*>(buffer.data()), buffer.size());
    const std::size_t salt_size = sender_ ? 0 : key_size(cipher_);
    const std::size_t header_size = sender_ ? 0 : header_.size();
    const std::size_t payload = header_size + data.size();
    const std::size_t chunks = (payload + kMaxChunk - 1) / kMaxChunk;
    const std::size_t needed = salt_size + payload + chunks * (2 + 2 * kTagSize);
    if (needed > out_capacity_) {
      out_.reset(new char[needed]);
      out_capacity_ = needed;
    }
    out_size_ = 0;
    if (!sender_) {
      const std::string salt = random_bytes(salt_size);
      sender_ = std::make_unique<Aead>(cipher_, subkey(key_, salt));
      std::memcpy(out_.get(), salt.data(), salt_size);
      out_size_ = salt_size;
      seal_chunks(header_);
    }
    seal_chunks(data);
    if (out_size_ > 0) co_await under_->write(asio::buffer(out_.get(), out_size_));
  }

  void shutdown_send() override { under_->shutdown_send(); }
  void close() override { under_->close(); }

 private:
  // Room for more than the four full chunks that the relay takes in one read, so that a read from
  // the server brings them all in.
  static constexpr std::size_t kInCapacity = 128 * 1024;

  void seal_chunks(std::string_view data) {
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), kMaxChunk);
      const char length[2] = {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
      sender_->seal(std::string_view(length, 2), out_.get() + out_size_);
      out_size_ += 2 + kTagSize;
      sender_->seal(data.substr(0, n), out_.get() + out_size_);
      out_size_ += n + kTagSize;
      data.remove_prefix(n);
    }
  }

  // Makes `n` bytes available at in_[in_start_]; false when the stream ends before the first.
  awaitable<bool> fill(std::size_t n, bool end_allowed) {
    if (in_start_ == in_end_) in_start_ = in_end_ = 0;
    if (in_start_ + n > kInCapacity) {
      std::memmove(in_.get(), in_.get() + in_start_, in_end_ - in_start_);
      in_end_ -= in_start_;
      in_start_ = 0;
    }
    while (in_end_ - in_start_ < n) {
      const std::size_t got = co_await under_->read_some(asio::buffer(in_.get() + in_end_, kInCapacity - in_end_));
      if (got == 0) {
        if (end_allowed && in_end_ == in_start_) co_return false;
        // Before its first byte the server may have refused the password or failed to reach the
        // destination: it closes the same way in both cases, so the log says what was seen.
        throw CoreError(receiver_ ? "shadowsocks: the server ended the stream inside a chunk"
                                  : "shadowsocks: the server closed the connection without answering");
      }
      in_end_ += got;
    }
    co_return true;
  }

  std::string_view input(std::size_t n) const { return std::string_view(in_.get() + in_start_, n); }

  // Opens the next chunk into `out` (room for kMaxChunk bytes) or, when that is null, into
  // plain_; returns its size, 0 at the end of the stream.
  awaitable<std::size_t> read_chunk(char* out) {
    if (!receiver_) {
      const std::size_t salt_size = key_size(cipher_);
      if (!co_await fill(salt_size, false)) co_return 0;
      receiver_ = std::make_unique<Aead>(cipher_, subkey(key_, input(salt_size)));
      in_start_ += salt_size;
    }
    if (pending_ == 0) {
      if (!co_await fill(2 + kTagSize, true)) co_return 0;
      open_length();
    }
    co_await fill(pending_ + kTagSize, false);
    if (out == nullptr) {
      if (!plain_) plain_.reset(new char[kMaxChunk]);
      out = plain_.get();
      plain_size_ = pending_;
      plain_pos_ = 0;
    }
    co_return open_payload(out);
  }

  // The next chunk into `out` (room for kMaxChunk bytes) when it is already read in whole,
  // without waiting; 0 otherwise. Its length may be opened and kept for the next call.
  std::size_t open_buffered_chunk(char* out) {
    if (!receiver_) return 0;
    if (pending_ == 0) {
      if (in_end_ - in_start_ < 2 + kTagSize) return 0;
      open_length();
    }
    if (in_end_ - in_start_ < pending_ + kTagSize) return 0;
    return open_payload(out);
  }

  // The sealed length at in_[in_start_] into pending_.
  void open_length() {
    char length[2];
    if (!receiver_->open(input(2 + kTagSize), length)) {
      throw CoreError("shadowsocks: the server's data does not authenticate (wrong password or cipher?)");
    }
    in_start_ += 2 + kTagSize;
    const std::size_t n = (static_cast<unsigned char>(length[0]) << 8 | static_cast<unsigned char>(length[1])) & 0xFFFF;
    if (n == 0 || n > kMaxChunk) throw CoreError("shadowsocks: bad chunk length from the server");
    pending_ = n;
  }

  // The payload of pending_ bytes at in_[in_start_], all read, into `out`; returns its size.
  std::size_t open_payload(char* out) {
    const std::size_t n = pending_;
    if (!receiver_->open(input(n + kTagSize), out))
      throw CoreError("shadowsocks: the server's data does not authenticate");
    in_start_ += n + kTagSize;
    pending_ = 0;
    return n;
  }

  std::unique_ptr<Stream> under_;
  Cipher cipher_;
  std::string key_;
  std::string header_;
  std::unique_ptr<Aead> sender_, receiver_;
  std::unique_ptr<char[]> out_;
  std::size_t out_capacity_ = 0, out_size_ = 0;
  std::unique_ptr<char[]> in_;
  std::size_t in_start_ = 0, in_end_ = 0;
  std::size_t pending_ = 0;  // the opened length of the next chunk, whose payload is not read yet
  std::unique_ptr<char[]> plain_;
  std::size_t plain_size_ = 0, plain_pos_ = 0;
};

class ShadowsocksPacketConn : public PacketConn {
 public:
  ShadowsocksPacketConn(asio::ip::udp::socket socket, asio::ip::udp::endpoint server, Cipher cipher,
                        std::string_view key)
      : socket_(std::move(socket)), server_(server), cipher_(cipher), key_(key) {}

  awaitable<void> send_to(asio::const_buffer payload, const Destination& to) override {
    const std::string packet =
        seal_packet(cipher_, key_, to, std::string_view(static_cast<const char*>(payload.data()), payload.size()));
    co_await socket_.async_send_to(asio::buffer(packet), server_, use_awaitable);
  }

  awaitable<std::pair<std::size_t, Destination>> receive_from(asio::mutable_buffer buffer) override {
    for (;;) {
      asio::ip::udp::endpoint from;
      const std::size_t n = co_await socket_.async_receive_from(asio::buffer(in_), from, use_awaitable);
      // Whatever address it comes from: a server of several addresses may answer from another
      // than the one dialled, and only the holder of the key can seal a datagram that opens.
      std::optional<OpenedPacket> opened = open_packet(cipher_, key_, std::string_view(in_.data(), n));
      if (!opened) {
        log::debug("shadowsocks: dropped a datagram from {} that does not authenticate",
                   Destination::from_address(from.address(), from.port()).to_string());
        continue;
      }
      const std::size_t size = std::min(opened->payload.size(), buffer.size());
      std::memcpy(buffer.data(), opened->payload.data(), size);
      co_return std::pair{size, opened->from};
    }
  }

  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint server_;
  Cipher cipher_;
  std::string key_;
  std::array<char, 65536> in_;
};

class ShadowsocksOutbound : public Outbound {
 public:
  ShadowsocksOutbound(std::string tag, const config::ShadowsocksOptions& options, net::Dialer& dialer)
      : tag_(std::move(tag)),
        dialer_(dialer),
        cipher_(options.cipher),
        key_(derive_key(options.password, key_size(cipher_))),
        carrier_(options.carrier, dialer),
        tcp_(options.network.tcp),
        udp_(options.network.udp) {}

  const std::string& tag() const override { return tag_; }
  std::string_view type() const override { return "shadowsocks"; }
  // The plugin dials the server itself, with no routing mark of ours.
  std::vector<Destination> helper_servers() const override { return carrier_.helper_servers(); }

  awaitable<std::unique_ptr<Stream>> connect(const Destination& to) override {
    if (!tcp_) throw CoreError("shadowsocks: TCP is switched off for this server");
    std::unique_ptr<Stream> under = co_await carrier_.connect();
    auto stream = make_shadowsocks_stream(std::move(under), cipher_, key_, to);
    // The target address leaves at once, so that the server starts its connection while the
    // client is still composing its first bytes.
    co_await stream->write(asio::const_buffer());
    co_return stream;
  }

  awaitable<std::unique_ptr<PacketConn>> listen_packet(const Destination&) override {
    if (!udp_) throw CoreError("shadowsocks: UDP is switched off for this server");
    // UDP goes to the server itself, past any plugin.
    const std::vector<asio::ip::address> addresses = co_await dialer_.resolve(carrier_.server());
    if (addresses.empty()) throw CoreError("shadowsocks: no address for the server");
    asio::ip::udp::socket socket = dialer_.open_udp(addresses.front());
    co_return std::make_unique<ShadowsocksPacketConn>(
        std::move(socket), asio::ip::udp::endpoint(addresses.front(), carrier_.server().port), cipher_, key_);
  }

 private:
  std::string tag_;
  net::Dialer& dialer_;
  Cipher cipher_;
  std::string key_;
  Carrier carrier_;
  bool tcp_ = true, udp_ = true;
};

}  // namespace

std::size_t key_size(Cipher cipher) { return cipher == Cipher::aes_128_gcm ? 16 : 32; }

std::string derive_key(std::string_view password, std::size_t size) {
  std::string key;
  std::string previous;
  while (key.size() < size) {
    const std::string input = previous + std::string(password);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_md5(), nullptr) != 1) crypto_failure("MD5");
    previous.assign(reinterpret_cast<const char*>(digest), length);
    key += previous;
  }
  key.resize(size);
  return key;
}

std::string hkdf_sha1(std::string_view key, std::string_view salt, std::string_view info, std::size_t size) {
  std::string out(size, '\0');
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t length = size;
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha1()) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(salt.data()),
                                              static_cast<int>(salt.size())) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(key.data()),
                                             static_cast<int>(key.size())) > 0 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                              static_cast<int>(info.size())) > 0 &&
                  EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &length) > 0 && length == size;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) crypto_failure("HKDF");
  return out;
}

Aead::Aead(Cipher cipher, std::string_view subkey) {
  encrypt_ = EVP_CIPHER_CTX_new();
  decrypt_ = EVP_CIPHER_CTX_new();
  const auto* key = reinterpret_cast<const unsigned char*>(subkey.data());
  if (encrypt_ == nullptr || decrypt_ == nullptr ||
      EVP_EncryptInit_ex(encrypt_, evp_cipher(cipher), nullptr, key, nullptr) != 1 ||
      EVP_DecryptInit_ex(decrypt_, evp_cipher(cipher), nullptr, key, nullptr) != 1) {
    EVP_CIPHER_CTX_free(encrypt_);
    EVP_CIPHER_CTX_free(decrypt_);
    crypto_failure("cipher set-up");
  }
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(encrypt_);
  EVP_CIPHER_CTX_free(decrypt_);
}

void Aead::next_nonce() {
  for (unsigned char& byte : nonce_) {
    if (++byte != 0) break;
  }
}

void Aead::seal(std::string_view plain, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + plain.size() + kTagSize);
  seal(plain, out.data() + at);
}

void Aead::seal(std::string_view plain, char* out) {
  auto* dst = reinterpret_cast<unsigned char*>(out);
  int n = 0, tail = 0;
  if (EVP_EncryptInit_ex(encrypt_, nullptr, nullptr, nullptr, nonce_) != 1 ||
      EVP_EncryptUpdate(encrypt_, dst, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(encrypt_, dst + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(encrypt_, EVP_CTRL_AEAD_GET_TAG, kTagSize, dst + plain.size()) != 1) {
    crypto_failure("sealing");
  }
  next_nonce();
}

bool Aead::open(std::string_view sealed, char* out) {
  const std::size_t size = sealed.size() - kTagSize;
  auto* dst = reinterpret_cast<unsigned char*>(out);
  int n = 0, tail = 0;
  // A scratch copy of the tag: OpenSSL's control call takes a non-const pointer.
  unsigned char tag[kTagSize];
  std::memcpy(tag, sealed.data() + size, kTagSize);
  const bool ok = EVP_DecryptInit_ex(decrypt_, nullptr, nullptr, nullptr, nonce_) == 1 &&
                  EVP_DecryptUpdate(decrypt_, dst, &n, reinterpret_cast<const unsigned char*>(sealed.data()),
                                    static_cast<int>(size)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(decrypt_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
                  EVP_DecryptFinal_ex(decrypt_, dst + n, &tail) == 1;
  next_nonce();
  return ok;
}

std::unique_ptr<Stream> make_shadowsocks_stream(std::unique_ptr<Stream> under, Cipher cipher, std::string key,
                                                const Destination& target) {
  return std::make_unique<ShadowsocksStream>(std::move(under), cipher, std::move(key), target);
}

std::string seal_packet(Cipher cipher, std::string_view key, const Destination& to, std::string_view payload) {
  std::string packet = random_bytes(key_size(cipher));
  std::string plain;
  put_socks_address(plain, to);
  plain += payload;
  Aead aead(cipher, subkey(key, packet));
  aead.seal(plain, packet);
  return packet;
}

std::optional<OpenedPacket> open_packet(Cipher cipher, std::string_view key, std::string_view packet) {
  const std::size_t salt_size = key_size(cipher);
  if (packet.size() < salt_size + kTagSize) return std::nullopt;
  Aead aead(cipher, subkey(key, packet.substr(0, salt_size)));
  std::string plain(packet.size() - salt_size - kTagSize, '\0');
  if (!aead.open(packet.substr(salt_size), plain.data())) return std::nullopt;
  try {
    std::optional<ParsedAddress> address = parse_socks_address(plain);
    if (!address) return std::nullopt;
    return OpenedPacket{address->destination, plain.substr(address->size)};
  } catch (const CoreError&) {
    return std::nullopt;
  }
}

std::unique_ptr<Outbound> make_shadowsocks_outbound(const std::string& tag, const config::ShadowsocksOptions& options,
                                                    net::Dialer& dialer) {
  return std::make_unique<ShadowsocksOutbound>(tag, options, dialer);
}

}  // namespace pellix::core::outbound
