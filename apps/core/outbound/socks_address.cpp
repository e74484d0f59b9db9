#include "outbound/socks_address.h"

namespace pellix::core::outbound {

void put_socks_address(std::string& out, const Destination& to) {
  if (to.is_name()) {
    if (to.domain.size() > 255) throw CoreError("name longer than 255 bytes");
    out += '\x03';
    out += static_cast<char>(to.domain.size());
    out += to.domain;
  } else if (to.address.is_v4()) {
    out += '\x01';
    const auto bytes = to.address.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    out += '\x04';
    const auto bytes = to.address.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  out += static_cast<char>(to.port >> 8);
  out += static_cast<char>(to.port & 0xFF);
}

std::optional<ParsedAddress> parse_socks_address(std::string_view in) {
  if (in.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  std::size_t host_size = 0;
  std::size_t head = 1;
  switch (byte(0)) {
    case 1:
      host_size = 4;
      break;
    case 4:
      host_size = 16;
      break;
    case 3:
      if (in.size() < 2) return std::nullopt;
      host_size = byte(1);
      head = 2;
      if (host_size == 0) throw CoreError("empty name in address");
      break;
    default:
      throw CoreError("unknown address type " + std::to_string(byte(0)));
  }
  const std::size_t size = head + host_size + 2;
  if (in.size() < size) return std::nullopt;
  const std::uint16_t port = static_cast<std::uint16_t>(byte(size - 2) << 8 | byte(size - 1));
  ParsedAddress parsed;
  parsed.size = size;
  if (byte(0) == 3) {
    parsed.destination = Destination::from_name(std::string(in.substr(2, host_size)), port);
  } else if (byte(0) == 1) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(in.data() + 1, 4, reinterpret_cast<char*>(b.data()));
    parsed.destination = Destination::from_address(asio::ip::address_v4(b), port);
  } else {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(in.data() + 1, 16, reinterpret_cast<char*>(b.data()));
    parsed.destination = Destination::from_address(asio::ip::address_v6(b), port);
  }
  return parsed;
}

awaitable<std::optional<Destination>> read_socks_address(HandshakeReader& reader) {
  std::string address = co_await reader.exactly(1);
  switch (address[0]) {
    case 1:
      address += co_await reader.exactly(4 + 2);
      break;
    case 4:
      address += co_await reader.exactly(16 + 2);
      break;
    case 3: {
      const std::string length = co_await reader.exactly(1);
      address += length;
      address += co_await reader.exactly(static_cast<unsigned char>(length[0]) + 2u);
      break;
    }
    default:
      co_return std::nullopt;
  }
  std::optional<ParsedAddress> parsed = parse_socks_address(address);
  if (!parsed) throw CoreError("truncated address");  // not reached: the address was read whole
  co_return parsed->destination;
}

}  // namespace pellix::core::outbound
