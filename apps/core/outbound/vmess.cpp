#include "outbound/vmess.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "common/log.h"
#include "outbound/tls_family_io.h"

namespace pellix::core::outbound {
namespace {

constexpr std::size_t kTag = 16;
constexpr std::size_t kMaxChunkPayload = 16 * 1024;
constexpr std::string_view kCmdKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";

[[noreturn]] void crypto_failure(const char* what) { throw CoreError(std::string("vmess: ") + what + " failed"); }

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) crypto_failure("digest");
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) crypto_failure("RAND_bytes");
  return out;
}

// The hash of level `level` of the KDF: level 0 is SHA-256, level i is HMAC keyed keys[i-1]
// over the hash of level i-1 (64-byte blocks at every level, as HMAC over SHA-256 has).
std::string kdf_hash(const std::vector<std::string_view>& keys, std::size_t level, std::string_view message) {
  if (level == 0) return digest(EVP_sha256(), message);
  std::string key(keys[level - 1]);
  if (key.size() > 64) key = kdf_hash(keys, level - 1, key);
  key.resize(64, '\0');
  std::string inner(64, '\0'), outer(64, '\0');
  for (std::size_t i = 0; i < 64; ++i) {
    inner[i] = static_cast<char>(key[i] ^ 0x36);
    outer[i] = static_cast<char>(key[i] ^ 0x5c);
  }
  inner.append(message);
  outer += kdf_hash(keys, level - 1, inner);
  return kdf_hash(keys, level - 1, outer);
}

std::string kdf16(std::string_view key, std::initializer_list<std::string_view> path) {
  return vmess_kdf(key, path).substr(0, 16);
}

std::string aes_block(std::string_view key, std::string_view block) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(32, '\0');
  int n = 0;
  const bool ok = ctx != nullptr &&
                  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                                     reinterpret_cast<const unsigned char*>(key.data()), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                    reinterpret_cast<const unsigned char*>(block.data()), 16) == 1 &&
                  n == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) crypto_failure("AES block");
  out.resize(16);
  return out;
}

const EVP_CIPHER* evp(VmessSecurity security) {
  return security == VmessSecurity::chacha20_poly1305 ? EVP_chacha20_poly1305() : EVP_aes_128_gcm();
}

// One AEAD context keyed once, used with a fresh 12-byte nonce per message.
class Sealer {
 public:
  Sealer(const EVP_CIPHER* cipher, std::string_view key, bool encrypt) {
    ctx_ = EVP_CIPHER_CTX_new();
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const bool ok = ctx_ != nullptr && (encrypt ? EVP_EncryptInit_ex(ctx_, cipher, nullptr, k, nullptr)
                                                : EVP_DecryptInit_ex(ctx_, cipher, nullptr, k, nullptr)) == 1;
    if (!ok) {
      EVP_CIPHER_CTX_free(ctx_);
      crypto_failure("cipher set-up");
    }
  }
  ~Sealer() { EVP_CIPHER_CTX_free(ctx_); }
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  void seal(const unsigned char* nonce, std::string_view aad, std::string_view plain, std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + plain.size() + kTag);
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
    int n = 0, tail = 0;
    if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1 ||
        (!aad.empty() && EVP_EncryptUpdate(ctx_, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                                           static_cast<int>(aad.size())) != 1) ||
        EVP_EncryptUpdate(ctx_, dst, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx_, dst + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, dst + plain.size()) != 1) {
      crypto_failure("sealing");
    }
  }

  bool open(const unsigned char* nonce, std::string_view aad, std::string_view sealed, char* out) {
    if (sealed.size() < kTag) return false;
    const std::size_t size = sealed.size() - kTag;
    unsigned char tag[kTag];
    std::memcpy(tag, sealed.data() + size, kTag);
    int n = 0, tail = 0;
    return EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1 &&
           (aad.empty() || EVP_DecryptUpdate(ctx_, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                                             static_cast<int>(aad.size())) == 1) &&
           EVP_DecryptUpdate(ctx_, reinterpret_cast<unsigned char*>(out), &n,
                             reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(size)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag, tag) == 1 &&
           EVP_DecryptFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out) + n, &tail) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

std::string seal_once(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view plain) {
  Sealer sealer(EVP_aes_128_gcm(), key, true);
  std::string out;
  sealer.seal(reinterpret_cast<const unsigned char*>(nonce.data()), aad, plain, out);
  return out;
}

std::optional<std::string> open_once(std::string_view key, std::string_view nonce, std::string_view sealed) {
  Sealer opener(EVP_aes_128_gcm(), key, false);
  std::string out(sealed.size() - kTag, '\0');
  if (!opener.open(reinterpret_cast<const unsigned char*>(nonce.data()), {}, sealed, out.data())) return std::nullopt;
  return out;
}

// The SHAKE128 output of the body IV, two bytes per chunk length. OpenSSL 3.0 can only finish
// an XOF in one go, so the output is recomputed at twice the length when it runs out (the
// shorter output is a prefix of the longer).
class ShakeMask {
 public:
  explicit ShakeMask(std::string iv) : iv_(std::move(iv)) {}
  std::uint16_t next() {
    if (pos_ + 2 > out_.size()) extend();
    const std::uint16_t v = static_cast<std::uint16_t>(static_cast<unsigned char>(out_[pos_]) << 8 |
                                                       static_cast<unsigned char>(out_[pos_ + 1]));
    pos_ += 2;
    return v;
  }

 private:
  void extend() {
    const std::size_t size = out_.empty() ? 4096 : out_.size() * 2;
    std::string out(size, '\0');
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, iv_.data(), iv_.size()) == 1 &&
                    EVP_DigestFinalXOF(ctx, reinterpret_cast<unsigned char*>(out.data()), size) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) crypto_failure("SHAKE128");
    out_ = std::move(out);
  }
  std::string iv_;
  std::string out_;
  std::size_t pos_ = 0;
};

std::string body_cipher_key(VmessSecurity security, std::string_view key) {
  if (security != VmessSecurity::chacha20_poly1305) return std::string(key);
  const std::string first = digest(EVP_md5(), key);
  return first + digest(EVP_md5(), first);
}

// One direction of the body: chunk lengths masked, payloads sealed under (count, IV[2..12]).
class ChunkCodec {
 public:
  ChunkCodec(VmessSecurity security, std::string_view key, std::string_view iv, bool encrypt)
      : security_(security), mask_(std::string(iv)), iv_(iv) {
    if (security_ != VmessSecurity::none) sealer_.emplace(evp(security_), body_cipher_key(security_, key), encrypt);
  }
  std::size_t overhead() const { return security_ == VmessSecurity::none ? 0 : kTag; }

  void seal(std::string_view plain, std::string& out) {
    const std::size_t length = plain.size() + overhead();
    const std::uint16_t masked = static_cast<std::uint16_t>(length ^ mask_.next());
    out += static_cast<char>(masked >> 8);
    out += static_cast<char>(masked & 0xFF);
    if (!sealer_) {
      out += plain;
    } else {
      sealer_->seal(nonce(), {}, plain, out);
    }
    ++count_;
  }
  std::size_t unmask_length(std::string_view two) {
    const std::uint16_t raw =
        static_cast<std::uint16_t>(static_cast<unsigned char>(two[0]) << 8 | static_cast<unsigned char>(two[1]));
    return static_cast<std::uint16_t>(raw ^ mask_.next());
  }
  // Opens one chunk body into `out`; false when it does not authenticate.
  bool open(std::string_view sealed, std::string& out) {
    if (!sealer_) {
      out.assign(sealed);
    } else {
      if (sealed.size() < kTag) return false;
      out.resize(sealed.size() - kTag);
      if (!sealer_->open(nonce(), {}, sealed, out.data())) return false;
    }
    ++count_;
    return true;
  }

 private:
  const unsigned char* nonce() {
    nonce_[0] = static_cast<unsigned char>(count_ >> 8);
    nonce_[1] = static_cast<unsigned char>(count_ & 0xFF);
    std::memcpy(nonce_ + 2, iv_.data() + 2, 10);
    return nonce_;
  }
  VmessSecurity security_;
  ShakeMask mask_;
  std::string iv_;
  std::optional<Sealer> sealer_;
  std::uint16_t count_ = 0;
  unsigned char nonce_[12] = {};
};

// The shared state of one VMess session: both directions and the stream under them. Shared so
// that the end-of-body chunk written on shutdown_send outlives the stream object if need be.
struct Session {
  Session(Executor session_executor, std::unique_ptr<Stream> under_stream, VmessSecurity session_security,
          const VmessRequest& request)
      : executor(std::move(session_executor)),
        under(std::move(under_stream)),
        reader(*under, "vmess"),
        security(session_security),
        check(request.check),
        sender(session_security, request.body_key, request.body_iv, true),
        response_key(digest(EVP_sha256(), request.body_key).substr(0, 16)),
        response_iv(digest(EVP_sha256(), request.body_iv).substr(0, 16)),
        receiver(session_security, response_key, response_iv, false) {}

  awaitable<void> send(std::string_view data) {
    out.clear();
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), kMaxChunkPayload);
      sender.seal(data.substr(0, n), out);
      data.remove_prefix(n);
    }
    if (!out.empty()) co_await under->write(asio::buffer(out));
  }

  awaitable<void> send_end() {
    out.clear();
    sender.seal({}, out);
    co_await under->write(asio::buffer(out));
  }

  awaitable<void> read_response_header() {
    const bool more = co_await reader.need(2 + kTag, true);
    if (!more) {
      throw CoreError("vmess: the server closed the connection without answering (wrong user id?)");
    }
    const std::optional<std::string> length =
        open_once(kdf16(response_key, {"AEAD Resp Header Len Key"}),
                  vmess_kdf(response_iv, {"AEAD Resp Header Len IV"}).substr(0, 12), reader.peek(2 + kTag));
    if (!length) throw CoreError("vmess: the server's answer does not authenticate");
    reader.skip(2 + kTag);
    const std::size_t size = static_cast<unsigned char>((*length)[0]) << 8 | static_cast<unsigned char>((*length)[1]);
    co_await reader.need(size + kTag);
    const std::optional<std::string> header =
        open_once(kdf16(response_key, {"AEAD Resp Header Key"}),
                  vmess_kdf(response_iv, {"AEAD Resp Header IV"}).substr(0, 12), reader.peek(size + kTag));
    if (!header || header->size() < 4) throw CoreError("vmess: the server's answer does not authenticate");
    reader.skip(size + kTag);
    if (static_cast<std::uint8_t>((*header)[0]) != check) throw CoreError("vmess: the server's answer is not for us");
    answered = true;
  }

  // The next chunk's payload into `chunk`; false at the body's end.
  // Opens the chunk of `length` bytes at the reader's position into `chunk`; false when it is
  // the body's end.
  bool open_chunk(std::size_t length) {
    if (!receiver.open(reader.peek(length), chunk)) throw CoreError("vmess: the server's data does not authenticate");
    reader.skip(length);
    pending_length.reset();
    chunk_pos = 0;
    if (chunk.empty()) ended = true;
    return !ended;
  }

  std::size_t take_length() {
    const std::size_t length = receiver.unmask_length(reader.peek(2));
    reader.skip(2);
    if (length < receiver.overhead()) throw CoreError("vmess: bad chunk length from the server");
    pending_length = length;
    return length;
  }

  // The next chunk's payload into `chunk`; false at the body's end.
  awaitable<bool> next_chunk() {
    if (!answered) co_await read_response_header();
    if (ended) co_return false;
    if (!pending_length) {
      const bool more = co_await reader.need(2, true);
      if (!more) {
        ended = true;
        co_return false;
      }
      take_length();
    }
    const std::size_t length = *pending_length;
    co_await reader.need(length);
    co_return open_chunk(length);
  }

  // The next chunk when it is already read in whole, without waiting; false otherwise. Lets one
  // read hand over several chunks, so the relay writes fewer, larger pieces.
  bool next_buffered_chunk() {
    if (!answered || ended) return false;
    if (!pending_length) {
      if (reader.buffered() < 2) return false;
      take_length();
    }
    if (reader.buffered() < *pending_length) return false;
    return open_chunk(*pending_length);
  }

  Executor executor;
  std::unique_ptr<Stream> under;
  StreamReader reader;
  VmessSecurity security;
  std::uint8_t check;
  ChunkCodec sender;
  std::string response_key, response_iv;
  ChunkCodec receiver;
  std::string out;
  std::string chunk;
  std::size_t chunk_pos = 0;
  std::optional<std::size_t> pending_length;  // of the next chunk, when its length was read
  bool answered = false;
  bool ended = false;
  bool send_ended = false;
};

// A named coroutine taking its session by value: a capturing lambda's captures would die with
// the closure before the detached coroutine runs.
awaitable<void> end_body(std::shared_ptr<Session> session) {
  try {
    co_await session->send_end();
    session->under->shutdown_send();
  } catch (const std::exception&) {
    // The connection is going anyway; its owner reports the failure of its reads.
  }
}

class VmessStream : public Stream {
 public:
  explicit VmessStream(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    Session& s = *session_;
    while (s.chunk_pos == s.chunk.size()) {
      const bool more = co_await s.next_chunk();
      if (!more) co_return 0;
    }
    auto* out = static_cast<char*>(buffer.data());
    std::size_t n = 0;
    for (;;) {
      const std::size_t part = std::min(buffer.size() - n, s.chunk.size() - s.chunk_pos);
      std::memcpy(out + n, s.chunk.data() + s.chunk_pos, part);
      s.chunk_pos += part;
      n += part;
      if (n == buffer.size() || !s.next_buffered_chunk()) break;
    }
    co_return n;
  }

  awaitable<void> write(asio::const_buffer buffer) override {
    co_await session_->send(std::string_view(static_cast<const char*>(buffer.data()), buffer.size()));
  }

  void shutdown_send() override {
    if (session_->send_ended) return;
    session_->send_ended = true;
    // The end-of-body chunk tells the server the client is done; written on its own because
    // this call cannot wait.
    asio::co_spawn(session_->executor, end_body(session_), asio::detached);
  }

  void close() override { session_->under->close(); }

 private:
  std::shared_ptr<Session> session_;
};

class VmessPacketConn : public PacketConn {
 public:
  VmessPacketConn(std::shared_ptr<Session> session, Destination peer)
      : session_(std::move(session)), peer_(std::move(peer)) {}

  awaitable<void> send_to(asio::const_buffer payload, const Destination& to) override {
    if (!(to == peer_)) {
      log::debug("vmess: dropped a datagram to {}: the association is bound to {}", to.to_string(), peer_.to_string());
      co_return;
    }
    if (payload.size() > kMaxChunkPayload) throw CoreError("vmess: datagram too large");
    co_await session_->send(std::string_view(static_cast<const char*>(payload.data()), payload.size()));
  }

  awaitable<std::pair<std::size_t, Destination>> receive_from(asio::mutable_buffer buffer) override {
    const bool more = co_await session_->next_chunk();
    if (!more) throw CoreError("vmess: the server closed the UDP association");
    const std::size_t n = std::min(buffer.size(), session_->chunk.size());
    std::memcpy(buffer.data(), session_->chunk.data(), n);
    session_->chunk_pos = session_->chunk.size();
    co_return std::pair{n, peer_};
  }

  void close() override { session_->under->close(); }

 private:
  std::shared_ptr<Session> session_;
  Destination peer_;
};

awaitable<std::shared_ptr<Session>> open_session(std::unique_ptr<Stream> under, const Uuid& user,
                                                 VmessSecurity security, std::uint8_t command, const Destination& to) {
  const VmessRequest request = vmess_request(vmess_cmd_key(user), security, command, to, std::time(nullptr));
  co_await under->write(asio::buffer(request.wire));
  Executor executor = co_await asio::this_coro::executor;
  co_return std::make_shared<Session>(executor, std::move(under), security, request);
}

}  // namespace

std::string vmess_cmd_key(const Uuid& user) {
  std::string input(reinterpret_cast<const char*>(user.data()), user.size());
  input += kCmdKeySalt;
  return digest(EVP_md5(), input);
}

std::string vmess_kdf(std::string_view key, std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> keys{"VMess AEAD KDF"};
  keys.insert(keys.end(), path.begin(), path.end());
  return kdf_hash(keys, keys.size(), key);
}

std::uint32_t crc32_ieee(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : data) {
    crc ^= static_cast<unsigned char>(c);
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::uint32_t fnv1a32(std::string_view data) {
  std::uint32_t hash = 2166136261u;
  for (const char c : data) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

VmessRequest vmess_request(std::string_view cmd_key, VmessSecurity security, std::uint8_t command,
                           const Destination& to, std::int64_t unix_time) {
  VmessRequest request;
  request.body_iv = random_bytes(16);
  request.body_key = random_bytes(16);
  request.check = static_cast<std::uint8_t>(random_bytes(1)[0]);
  const std::size_t padding = static_cast<unsigned char>(random_bytes(1)[0]) % 16;

  std::string header;
  header += '\x01';
  header += request.body_iv;
  header += request.body_key;
  header += static_cast<char>(request.check);
  header += '\x05';  // chunk stream and chunk masking
  header += static_cast<char>(padding << 4 | static_cast<std::uint8_t>(security));
  header += '\x00';
  header += static_cast<char>(command);
  put_port_first_address(header, to, "vmess");
  header += random_bytes(padding);
  const std::uint32_t check = fnv1a32(header);
  for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((check >> shift) & 0xFF);

  std::string id;
  for (int shift = 56; shift >= 0; shift -= 8)
    id += static_cast<char>((static_cast<std::uint64_t>(unix_time) >> shift) & 0xFF);
  id += random_bytes(4);
  const std::uint32_t crc = crc32_ieee(id);
  for (int shift = 24; shift >= 0; shift -= 8) id += static_cast<char>((crc >> shift) & 0xFF);
  const std::string auth_id = aes_block(kdf16(cmd_key, {"AES Auth ID Encryption"}), id);

  const std::string nonce = random_bytes(8);
  const char length[2] = {static_cast<char>(header.size() >> 8), static_cast<char>(header.size() & 0xFF)};
  request.wire = auth_id;
  request.wire += seal_once(kdf16(cmd_key, {"VMess Header AEAD Key_Length", auth_id, nonce}),
                            vmess_kdf(cmd_key, {"VMess Header AEAD Nonce_Length", auth_id, nonce}).substr(0, 12),
                            auth_id, std::string_view(length, 2));
  request.wire += nonce;
  request.wire +=
      seal_once(kdf16(cmd_key, {"VMess Header AEAD Key", auth_id, nonce}),
                vmess_kdf(cmd_key, {"VMess Header AEAD Nonce", auth_id, nonce}).substr(0, 12), auth_id, header);
  return request;
}

awaitable<std::unique_ptr<Stream>> vmess_connect(std::unique_ptr<Stream> under, const Uuid& user,
                                                 VmessSecurity security, const Destination& to) {
  std::shared_ptr<Session> session = co_await open_session(std::move(under), user, security, 1, to);
  co_return std::make_unique<VmessStream>(std::move(session));
}

awaitable<std::unique_ptr<PacketConn>> vmess_listen_packet(std::unique_ptr<Stream> under, const Uuid& user,
                                                           VmessSecurity security, const Destination& first) {
  std::shared_ptr<Session> session = co_await open_session(std::move(under), user, security, 2, first);
  co_return std::make_unique<VmessPacketConn>(std::move(session), first);
}

}  // namespace pellix::core::outbound
