#pragma once
// The outbounds this core carries: direct, shadowsocks, socks (SOCKS5, TCP and UDP associate)
// and http (CONNECT). Each reaches its server through the Dialer, so its sockets carry the
// core's routing mark; a server given by name is resolved by the dialer's resolver.
#include <memory>
#include <string>

#include "common/types.h"
#include "config/config.h"
#include "net/dialer.h"

namespace pellix::core::outbound {

// The outbound of a configuration that parse_config accepted, by its options' type.
std::unique_ptr<Outbound> make_outbound(const config::Outbound& options, net::Dialer& dialer);

std::unique_ptr<Outbound> make_direct_outbound(const std::string& tag, net::Dialer& dialer);
std::unique_ptr<Outbound> make_socks_outbound(const std::string& tag, const config::SocksOptions& options,
                                              net::Dialer& dialer);
std::unique_ptr<Outbound> make_http_outbound(const std::string& tag, const config::HttpOptions& options,
                                             net::Dialer& dialer);

// A UDP PacketConn over a plain socket: sends to any destination (a name is resolved through
// the dialer), receives from anyone.
std::unique_ptr<PacketConn> make_udp_packet_conn(asio::ip::udp::socket socket, net::Dialer& dialer);

}  // namespace pellix::core::outbound
