#pragma once
// The outbounds of the TLS family: trojan, vless and vmess. Each connection is layered as the
// configuration asks: TCP through the dialer, then TLS (`tls.enabled`), then a transport
// (`transport.type` "ws" or "http"), then the protocol.
#include <memory>

#include "common/types.h"
#include "config/config.h"
#include "net/dialer.h"

namespace pellix::core::outbound {

// For an outbound of type "trojan", "vless" or "vmess" that parse_config accepted. TLS goes
// through one process-wide transport::TlsConnector, made at the first TLS connection.
std::unique_ptr<Outbound> make_tls_family_outbound(const config::Outbound& options, net::Dialer& dialer);

}  // namespace pellix::core::outbound
