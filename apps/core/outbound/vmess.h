#pragma once
// VMess with AEAD headers (alter id 0), after the VMess protocol description and its AEAD
// header proposal:
// - cmd key = MD5(user id bytes + "c48619fe-8f02-49e0-b9e9-edf763e17e21");
// - KDF(key, path...) = nested HMAC-SHA256, the innermost keyed "VMess AEAD KDF", each path
//   element keying the next level; KDF16 its first 16 bytes;
// - request: the auth id (AES-128 block of time, random, CRC-32, keyed KDF16(cmd key,
//   "AES Auth ID Encryption")), the header length sealed with AES-128-GCM, an 8-byte nonce,
//   then the sealed header (version 1, body IV and key, response check byte, options, padding
//   and security, command, port, address, padding, FNV-1a);
// - body: chunks with a 2-byte length masked by SHAKE128(body IV), each sealed with the
//   security's AEAD under the nonce (count, IV[2..12]); "none" leaves the payload plain;
// - response: body key and IV are SHA-256 of the request's, cut to 16; its header comes sealed
//   the same way under keys derived from them.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/types.h"
#include "outbound/vless.h"

namespace pellix::core::outbound {

using VmessSecurity = config::VmessSecurity;

std::string vmess_cmd_key(const Uuid& user);
std::string vmess_kdf(std::string_view key, std::initializer_list<std::string_view> path);
std::uint32_t crc32_ieee(std::string_view data);
std::uint32_t fnv1a32(std::string_view data);

// The whole request header as it goes on the wire, with the body key and IV it announced.
struct VmessRequest {
  std::string wire;
  std::string body_key;    // 16 bytes
  std::string body_iv;     // 16 bytes
  std::uint8_t check = 0;  // the response's first byte must repeat it
};
VmessRequest vmess_request(std::string_view cmd_key, VmessSecurity security, std::uint8_t command,
                           const Destination& to, std::int64_t unix_time);

awaitable<std::unique_ptr<Stream>> vmess_connect(std::unique_ptr<Stream> under, const Uuid& user,
                                                 VmessSecurity security, const Destination& to);
// Each datagram one chunk; bound to `first` like VLESS.
awaitable<std::unique_ptr<PacketConn>> vmess_listen_packet(std::unique_ptr<Stream> under, const Uuid& user,
                                                           VmessSecurity security, const Destination& first);

}  // namespace pellix::core::outbound
