#pragma once
// The outbounds of the TLS family: trojan, vless and vmess. Each connection is layered as the
// configuration asks: TCP through the dialer, then TLS, then a transport ("ws" or "http"), then
// the protocol.
#include <memory>
#include <string>

#include "common/types.h"
#include "config/config.h"
#include "net/dialer.h"

namespace pellix::core::outbound {

// The protocol runs over the stream the Carrier builds from the options; TLS goes through one
// process-wide transport::TlsConnector, made at the first TLS connection.
std::unique_ptr<Outbound> make_trojan_outbound(const std::string& tag, const config::TrojanOptions& options,
                                               net::Dialer& dialer);
std::unique_ptr<Outbound> make_vless_outbound(const std::string& tag, const config::VlessOptions& options,
                                              net::Dialer& dialer);
std::unique_ptr<Outbound> make_vmess_outbound(const std::string& tag, const config::VmessOptions& options,
                                              net::Dialer& dialer);

}  // namespace pellix::core::outbound
