#pragma once
// The address translation that carries TCP through the kernel's own TCP. A client's packet
// from the TUN, S:s -> D:d, is rewritten to F:n -> T:L (T the TUN's address, F a second address
// on the TUN's link that no host holds, L the port of the stack's listener on T, n a port of
// this table's) and written back into the TUN, so the kernel delivers it to the listener; the
// listener's packets T:L -> F:n come out of the TUN and are rewritten back to D:d -> S:s. The
// table keeps S:s -> D:d under n, the port of the rewritten 4-tuple F:n -> T:L.
//
// An entry lives as long as its connection does on the wire, and no longer: it goes as soon as
// both FINs are acknowledged or a RST passes. A SYN whose handshake never completes holds its
// entry only a few seconds, and gives it up first when the table is full; a SYN that finds the
// table full of live connections is refused with a RST, so the client's connect fails at once
// instead of waiting on retransmissions.
#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>

#include "stack/packet.h"

namespace pellix::core::stack {

class TcpNat {
 public:
  using Clock = std::chrono::steady_clock;

  // A SYN whose handshake has not completed is forgotten after this (its client retransmits
  // the SYN at 1 and 3 s, each of which keeps the entry).
  static constexpr std::chrono::seconds kHandshakeTimeout{5};
  // After the stack closed its side, how long the entry waits for the rest of the closing
  // exchange (a client that never sends its FIN, a last ACK that was lost).
  static constexpr std::chrono::seconds kCloseLinger{5};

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
    bool operator==(const Original&) const = default;
  };

  enum class Verdict {
    drop,     // not ours to carry (unknown flow, not a SYN, family not set)
    forward,  // rewritten: write it back into the TUN with the device's header
    reset,    // turned into a RST to the client (table full): write it as a packet of our own
  };

  // `capacity` bounds the entries of each family (at most the 64,511 ports from 1024 up less
  // the listener's).
  explicit TcpNat(std::size_t capacity);

  // Enables a family (4 or 6); packets of a family not set are dropped.
  void set_family(std::uint8_t family, const Family& f);

  // Handles a TCP packet read from the TUN, in place. For `reset` the packet's first
  // packet::reset_size(version) bytes are the RST. `partial_checksum` as for packet::rewrite.
  Verdict translate(std::span<std::uint8_t> packet, const packet::Parsed& parsed, Clock::time_point now,
                    bool partial_checksum = false);

  // Whether the packet is one of the listener's, on its way back to a client.
  bool from_listener(const packet::Parsed& parsed) const;

  // The flow behind the rewritten source port `port` of `family`, or nullptr.
  const Original* lookup(std::uint8_t family, std::uint16_t port) const;
  // The listener accepted the flow.
  void mark_accepted(std::uint8_t family, std::uint16_t port);
  // The stack closed its socket of `original`'s flow (which may be gone from the table already).
  void mark_closed(std::uint8_t family, std::uint16_t port, const Original& original, Clock::time_point now);
  // Forgets handshakes that never completed and closed flows past their linger.
  void expire(Clock::time_point now);
  std::size_t size() const { return tables_[0].by_port.size() + tables_[1].by_port.size(); }

  // Since the last call: unfinished handshakes given up to make room, and SYNs refused.
  struct Pressure {
    std::size_t evicted = 0;
    std::size_t refused = 0;
  };
  Pressure take_pressure();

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
  enum class State {
    opening,  // SYN seen, handshake not complete: on `opening`, evictable
    open,     // handshake completed (or accepted): never evicted
    closing,  // the stack closed its socket: on `closing`, evictable
  };
  // One side's FIN: the sequence number it takes, and whether the other side acknowledged it.
  struct Fin {
    bool sent = false;
    bool acked = false;
    std::uint32_t seq = 0;
  };
  struct Entry {
    Original original;
    State state = State::open;
    Clock::time_point since;                    // of the state (opening: the last SYN; closing: the close)
    std::list<std::uint16_t>::iterator queued;  // place on `opening` or `closing`
    Fin client_fin;
    Fin listener_fin;
  };
  struct Table {
    std::optional<Family> family;
    std::unordered_map<std::uint16_t, Entry> by_port;
    std::unordered_map<Key, std::uint16_t, KeyHash> by_flow;
    // Oldest first.
    std::list<std::uint16_t> opening;
    std::list<std::uint16_t> closing;
    std::uint16_t next_port = 1024;
  };

  Table& table(std::uint8_t family) { return tables_[family == 4 ? 0 : 1]; }
  const Table& table(std::uint8_t family) const { return tables_[family == 4 ? 0 : 1]; }
  void erase(Table& t, std::uint16_t port);
  static void set_state(Table& t, std::uint16_t port, Entry& e, State state, Clock::time_point now);
  void expire(Table& t, Clock::time_point now);
  std::optional<std::uint16_t> allocate(Table& t, Clock::time_point now);
  // Follows the closing exchange; true when the connection is over on the wire.
  static bool track(Entry& e, std::span<const std::uint8_t> packet, const packet::Parsed& parsed, bool from_client);

  std::size_t capacity_;
  Table tables_[2];
  Pressure pressure_;
};

}  // namespace pellix::core::stack
