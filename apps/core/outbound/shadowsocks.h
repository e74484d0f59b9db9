#pragma once
// Shadowsocks with the AEAD ciphers: the master key from the password (MD5 chain), a subkey per
// salt through HKDF-SHA1 with the info "ss-subkey", 12-byte little-endian nonces counted from
// zero per direction. TCP: the salt, then chunks of a sealed 2-byte length (at most 0x3FFF) and
// the sealed payload; the first payload is the target address. UDP: each datagram is a fresh
// salt and the sealed target address plus payload, with the zero nonce.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.h"
#include "config/config.h"
#include "net/dialer.h"

namespace pellix::core::outbound {

using Cipher = config::Cipher;

std::size_t key_size(Cipher cipher);  // also the salt's size
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxChunk = 0x3FFF;

// The master key: MD5(password), then MD5(previous digest + password), ... cut to `size`.
std::string derive_key(std::string_view password, std::size_t size);
std::string hkdf_sha1(std::string_view key, std::string_view salt, std::string_view info, std::size_t size);

// One direction of one session: a subkey and its nonce counter.
class Aead {
 public:
  Aead(Cipher cipher, std::string_view subkey);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Appends the sealed `plain` and its tag to `out`, then counts the nonce on.
  void seal(std::string_view plain, std::string& out);
  // The same into `out`, which has room for plain.size() + kTagSize bytes (may equal plain).
  void seal(std::string_view plain, char* out);
  // Writes the opened text to `out` (sealed.size() - kTagSize bytes); false when the tag does
  // not verify. Counts the nonce on either way.
  bool open(std::string_view sealed, char* out);

 private:
  void next_nonce();
  EVP_CIPHER_CTX* encrypt_ = nullptr;
  EVP_CIPHER_CTX* decrypt_ = nullptr;
  unsigned char nonce_[12] = {};
};

// A Shadowsocks TCP session over `under`, to `target`. The target address goes out with the
// first write (or flush_header()).
std::unique_ptr<Stream> make_shadowsocks_stream(std::unique_ptr<Stream> under, Cipher cipher, std::string key,
                                                const Destination& target);

// One UDP datagram each way.
std::string seal_packet(Cipher cipher, std::string_view key, const Destination& to, std::string_view payload);
struct OpenedPacket {
  Destination from;
  std::string payload;
};
std::optional<OpenedPacket> open_packet(Cipher cipher, std::string_view key, std::string_view packet);

std::unique_ptr<Outbound> make_shadowsocks_outbound(const std::string& tag, const config::ShadowsocksOptions& options,
                                                    net::Dialer& dialer);

}  // namespace pellix::core::outbound
