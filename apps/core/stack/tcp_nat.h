#pragma once
// The address translation that carries TCP through the kernel's own TCP. A client's packet
// from the TUN, S:s -> D:d, is rewritten to F:n -> T:L (T the TUN's address, F a second address
// on the TUN's link that no host holds, L the port of the stack's listener on T, n a port of
// this table's) and written back into the TUN, so the kernel delivers it to the listener; the
// listener's packets T:L -> F:n come out of the TUN and are rewritten back to D:d -> S:s. The
// table keeps S:s -> D:d under n, the port of the rewritten 4-tuple F:n -> T:L.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "stack/packet.h"

namespace pellix::core::stack {

class TcpNat {
 public:
  using Clock = std::chrono::steady_clock;

  // A SYN that never became an accepted connection is forgotten after this.
  static constexpr std::chrono::seconds kHandshakeTimeout{30};
  // A closed connection's entry stays this long for its last FIN and ACK exchanges.
  static constexpr std::chrono::seconds kCloseLinger{30};

  struct Family {
    packet::Address tun;            // T
    packet::Address far;            // F
    std::uint16_t listen_port = 0;  // L
  };

  struct Original {
    packet::Address source;
    std::uint16_t source_port = 0;
    packet::Address destination;
    std::uint16_t destination_port = 0;
  };

  // `capacity` bounds the entries of each family (at most the 64,512 ports from 1024 up).
  explicit TcpNat(std::size_t capacity);

  // Enables a family (4 or 6); packets of a family not set are dropped.
  void set_family(std::uint8_t family, const Family& f);

  // Rewrites a TCP packet read from the TUN in place. True when it is to be written back into
  // the TUN; false when it is to be dropped (unknown flow, not a SYN, table full).
  // `partial_checksum` as for packet::rewrite.
  bool translate(std::span<std::uint8_t> packet, const packet::Parsed& parsed, Clock::time_point now,
                 bool partial_checksum = false);

  // Whether the packet is one of the listener's, on its way back to a client.
  bool from_listener(const packet::Parsed& parsed) const;

  // The flow behind the rewritten source port `port` of `family`, or nullptr.
  const Original* lookup(std::uint8_t family, std::uint16_t port) const;
  // The listener accepted the flow / the flow's connection is closed.
  void mark_accepted(std::uint8_t family, std::uint16_t port);
  void mark_closed(std::uint8_t family, std::uint16_t port, Clock::time_point now);
  // Forgets handshakes that never completed and closed flows past their linger.
  void expire(Clock::time_point now);
  std::size_t size() const { return tables_[0].by_port.size() + tables_[1].by_port.size(); }

 private:
  struct Key {
    packet::Address source;
    std::uint16_t source_port = 0;
    packet::Address destination;
    std::uint16_t destination_port = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    Original original;
    Clock::time_point last;
    Clock::time_point closed_at;
    bool accepted = false;
    bool closed = false;
  };
  struct Table {
    std::optional<Family> family;
    std::unordered_map<std::uint16_t, Entry> by_port;
    std::unordered_map<Key, std::uint16_t, KeyHash> by_flow;
    std::uint16_t next_port = 1024;
  };

  Table& table(std::uint8_t family) { return tables_[family == 4 ? 0 : 1]; }
  const Table& table(std::uint8_t family) const { return tables_[family == 4 ? 0 : 1]; }
  void erase(Table& t, std::uint16_t port);
  std::optional<std::uint16_t> allocate(Table& t);

  std::size_t capacity_;
  Table tables_[2];
};

}  // namespace pellix::core::stack
