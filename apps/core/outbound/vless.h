#pragma once
// VLESS without flow (XTLS's protocol description): the request is version 0, the 16-byte user
// id, an empty add-ons block, the command (1 TCP, 2 UDP), the port and the address (1 IPv4,
// 2 name, 3 IPv6); the answer is version 0 and an add-ons block to skip, then the data. UDP
// travels on the same stream as 2-byte length-prefixed datagrams, all to the request's
// destination (the plain encoding, without a packet-address layer).
#include <array>
#include <memory>
#include <string>

#include "common/types.h"
#include "config/config.h"

namespace pellix::core::outbound {

using Uuid = config::Uuid;

std::string vless_request(const Uuid& user, std::uint8_t command, const Destination& to);

// Sends the request at once; the answer is read with the first read.
awaitable<std::unique_ptr<Stream>> vless_connect(std::unique_ptr<Stream> under, const Uuid& user,
                                                 const Destination& to);
// Datagrams to other destinations than `first` are dropped (the association is bound to it).
awaitable<std::unique_ptr<PacketConn>> vless_listen_packet(std::unique_ptr<Stream> under, const Uuid& user,
                                                           const Destination& first);

}  // namespace pellix::core::outbound
