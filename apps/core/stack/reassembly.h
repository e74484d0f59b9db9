#pragma once
// Reassembly of IP fragments (IPv4: RFC 791; IPv6: RFC 8200 section 4.5) for the packet stack. The
// kernel fragments at the TUN's MTU whatever a program sends that is larger (a VPN inside the
// tunnel, a big DNS answer, a large ping), so the stack puts the pieces back together before it
// looks at the transport header.
//
// Everything a sender can make it hold is bounded: bytes per datagram (65,535, as the headers can
// state), bytes and datagrams pending in all, pieces per datagram, and the time a datagram may wait
// for its missing pieces. When a bound is reached the oldest pending datagram goes. Overlapping
// pieces discard the whole datagram and every later piece of it (RFC 5722; the same for IPv4, which
// has no rule that could make overlaps safe to merge); an exact repeat of a piece is ignored. Not
// thread-safe.
#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "stack/packet.h"

namespace pellix::core::stack {

struct ReassemblyLimits {
  std::size_t max_bytes = 4 * 1024 * 1024;  // every pending datagram's pieces together
  std::size_t max_datagrams = 256;          // pending at once, discarded ones included
  std::size_t max_pieces = 128;             // per datagram: 65,535 bytes at an MTU of 576 take 118
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(5);
};

class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Reassembler(ReassemblyLimits limits = {}) : limits_(limits) {}

  // Takes one piece (`packet` as parse() read it, `parsed.fragment` set). Returns the whole
  // datagram as one unfragmented IP packet when this piece completed it: the first piece's header
  // with the lengths set (IPv4: no fragment fields, a new header checksum; IPv6: the fragment
  // header removed). nullopt while pieces are missing and for a refused piece.
  std::optional<std::vector<std::uint8_t>> add(std::span<const std::uint8_t> packet, const packet::Parsed& parsed,
                                               Clock::time_point now);

  // Discards the datagrams that waited longer than the time-out; when none is left, gives the
  // table's memory back.
  void expire(Clock::time_point now);

  std::size_t pending() const { return order_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Key {
    packet::Address source, destination;
    std::uint32_t id = 0;
    std::uint8_t protocol = 0;  // IPv4 only: IPv6 pieces of one datagram may state different ones
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Piece {
    std::uint32_t start = 0, end = 0;
    std::vector<std::uint8_t> data;
  };
  struct Datagram {
    Key key;
    Clock::time_point first_seen;
    std::vector<std::uint8_t> header;    // the first piece's IP header, once it came
    std::uint8_t protocol = 0;           // as the first piece states it
    std::optional<std::uint32_t> total;  // the fragmentable part's length, once the last piece came
    std::vector<Piece> pieces;           // sorted by start, never overlapping
    std::size_t received = 0;            // bytes in pieces
    std::size_t charged = 0;             // what it counts against max_bytes
    bool discarded = false;              // an overlap or a bad piece: refuse the rest until it expires
  };
  using Order = std::list<Datagram>;

  void discard(Datagram& d);
  void remove(Order::iterator it);
  std::vector<std::uint8_t> join(Datagram& d) const;

  ReassemblyLimits limits_;
  Order order_;  // oldest first: with one time-out for all, also the order they
                 // expire in
  std::unordered_map<Key, Order::iterator, KeyHash> index_;
  std::size_t bytes_ = 0;
};

}  // namespace pellix::core::stack
