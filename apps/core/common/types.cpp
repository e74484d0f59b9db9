#include "common/types.h"

namespace pellix::core {

Destination Destination::from_name(std::string name, std::uint16_t port) {
  Destination d;
  d.domain = std::move(name);
  d.port = port;
  return d;
}

Destination Destination::from_address(asio::ip::address address, std::uint16_t port) {
  Destination d;
  d.address = address;
  d.port = port;
  return d;
}

std::string Destination::to_string() const {
  std::string host = is_name() ? domain : address.to_string();
  if (!is_name() && address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace pellix::core
