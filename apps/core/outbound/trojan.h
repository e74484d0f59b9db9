#pragma once
// Trojan (trojan-gfw's protocol document): over TLS, the client sends the hex SHA-224 of the
// password, CRLF, a command (1 connect, 3 UDP associate) with a SOCKS5-style address, CRLF, then
// its data. The server answers nothing of its own; a wrong password is served by the server's
// fallback (commonly a web server), never by the target. UDP goes over the same stream, each
// datagram as address, 2-byte length, CRLF, payload.
#include <memory>
#include <string>
#include <string_view>

#include "common/types.h"

namespace pellix::core::outbound {

// hex(SHA224(password)), 56 lowercase digits.
std::string trojan_key(std::string_view password);
// The request header for `command` (1 or 3) to `to`.
std::string trojan_request(std::string_view key, std::uint8_t command, const Destination& to);

// A TCP session over `under` (already TLS, and a transport if any). Sends the header at once.
awaitable<std::unique_ptr<Stream>> trojan_connect(std::unique_ptr<Stream> under, const std::string& key,
                                                  const Destination& to);
// A UDP association over `under`; datagrams may go to any destination.
awaitable<std::unique_ptr<PacketConn>> trojan_listen_packet(std::unique_ptr<Stream> under, const std::string& key,
                                                            const Destination& first);

// One datagram in the stream form.
std::string trojan_packet(const Destination& to, std::string_view payload);

}  // namespace pellix::core::outbound
