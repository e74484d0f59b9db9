#include "outbound/outbound.h"

#include "outbound/shadowsocks.h"
#include "outbound/tls_family.h"

namespace pellix::core::outbound {

std::unique_ptr<Outbound> make_outbound(const config::Outbound& options, net::Dialer& dialer) {
  struct Make {
    const std::string& tag;
    net::Dialer& dialer;
    std::unique_ptr<Outbound> operator()(const config::DirectOptions&) const {
      return make_direct_outbound(tag, dialer);
    }
    std::unique_ptr<Outbound> operator()(const config::ShadowsocksOptions& o) const {
      return make_shadowsocks_outbound(tag, o, dialer);
    }
    std::unique_ptr<Outbound> operator()(const config::SocksOptions& o) const {
      return make_socks_outbound(tag, o, dialer);
    }
    std::unique_ptr<Outbound> operator()(const config::HttpOptions& o) const {
      return make_http_outbound(tag, o, dialer);
    }
    std::unique_ptr<Outbound> operator()(const config::TrojanOptions& o) const {
      return make_trojan_outbound(tag, o, dialer);
    }
    std::unique_ptr<Outbound> operator()(const config::VlessOptions& o) const {
      return make_vless_outbound(tag, o, dialer);
    }
    std::unique_ptr<Outbound> operator()(const config::VmessOptions& o) const {
      return make_vmess_outbound(tag, o, dialer);
    }
  };
  return std::visit(Make{options.tag, dialer}, options.options);
}

}  // namespace pellix::core::outbound
