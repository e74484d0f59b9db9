#pragma once
// The seams between the core's modules. An inbound turns what it receives into a Stream or a
// PacketConn plus Metadata and hands them to the Dispatcher; the router picks an Outbound; the
// outbound reaches its server through the Dialer. A protocol only sees the Stream under it, so
// any protocol runs over any transport.
//
// Errors inside the core travel as exceptions (boost::system::system_error or CoreError) up to
// the coroutine that owns one connection, which logs them and closes that connection only.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.h"

namespace pellix::core {

// A failure with a text meant for the log ("shadowsocks: bad salt from server").
class CoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a connection or datagram goes: a name (not yet resolved) or an address, and a port.
struct Destination {
  std::string domain;         // non-empty when the destination is a name
  asio::ip::address address;  // meaningful when domain is empty
  std::uint16_t port = 0;

  static Destination from_name(std::string name, std::uint16_t port);
  static Destination from_address(asio::ip::address address, std::uint16_t port);
  bool is_name() const { return !domain.empty(); }
  // "example.com:443", "1.2.3.4:53", "[2001:db8::1]:443".
  std::string to_string() const;
  bool operator==(const Destination&) const = default;
};

// A reliable byte stream: a TCP socket, TLS over a stream, a proxy protocol over a stream.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte; returns 0 at the peer's orderly end of stream.
  virtual awaitable<std::size_t> read_some(asio::mutable_buffer buffer) = 0;
  // Writes the whole buffer.
  virtual awaitable<void> write(asio::const_buffer buffer) = 0;
  // Half-close: no more writes (TCP shutdown(SHUT_WR) or the protocol's equivalent; may be a
  // no-op where the protocol has none).
  virtual void shutdown_send() {}
  // Ends the stream at once; pending operations finish with an error.
  virtual void close() = 0;
  // The connected TCP socket under this stream when the stream's bytes are the socket's bytes as
  // they are, both ways, and none is held in a buffer of the stream at this moment; nullptr
  // otherwise. Between two such streams the relay moves the bytes in the kernel (splice).
  virtual asio::ip::tcp::socket* plain_socket() { return nullptr; }
};

// A datagram association: a UDP socket, a SOCKS5 UDP association, Shadowsocks' UDP relay.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual awaitable<void> send_to(asio::const_buffer payload, const Destination& to) = 0;
  // Receives one datagram into the buffer; returns its size and its sender.
  virtual awaitable<std::pair<std::size_t, Destination>> receive_from(asio::mutable_buffer buffer) = 0;
  virtual void close() = 0;
};

class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual const std::string& tag() const = 0;
  virtual std::string_view type() const = 0;
  // A stream to the destination through this outbound.
  virtual awaitable<std::unique_ptr<Stream>> connect(const Destination& to) = 0;
  // A datagram association through this outbound. `first` is the first datagram's destination
  // (some protocols bind the association to it).
  virtual awaitable<std::unique_ptr<PacketConn>> listen_packet(const Destination& first) = 0;
  // Servers that a helper program of this outbound (a SIP003 plugin) connects to by itself.
  // Its sockets carry no routing mark, so the router sends flows to them out directly. The list
  // may grow once the helper runs (the address it was given for a server name): the router asks
  // again for each flow.
  virtual std::vector<Destination> helper_servers() const { return {}; }
};

enum class Network : std::uint8_t { tcp, udp };

// What the router knows of one connection or datagram flow.
struct Metadata {
  std::string inbound;  // the inbound's tag ("tun-in", "mixed-in")
  Network network = Network::tcp;
  asio::ip::address source_address;
  std::uint16_t source_port = 0;
  Destination destination;  // as the client asked (a name for SOCKS/HTTP, an address for TUN)
  std::string domain;       // the name an address destination's connection carries itself
                            // (TLS server name, HTTP Host); empty when it carries none
  // Every name that earlier DNS answers gave the address destination. Another program's lookup
  // may have put a name here that this connection is not for: the router follows them only
  // where all of them lead to the same outbound.
  std::vector<std::string> dns_names;
};

// Resolves names for the core's own needs (outbound servers, DoH server names).
class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // Addresses of the name, IPv4 first; throws CoreError when there are none.
  virtual awaitable<std::vector<asio::ip::address>> lookup(std::string_view name) = 0;
};

// Takes a flow from an inbound, lets the router choose its outbound and carries it to the end.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Carries a TCP flow. `client` is the inbound's side; the call returns when both directions
  // have ended. Never throws: failures are logged and end this flow only.
  virtual awaitable<void> handle_stream(std::unique_ptr<Stream> client, Metadata metadata) = 0;
  // Opens the outbound side of a UDP flow chosen by the router for this metadata; the caller
  // moves the datagrams. Throws on failure.
  virtual awaitable<std::unique_ptr<PacketConn>> open_packet(const Metadata& metadata) = 0;
};

}  // namespace pellix::core
