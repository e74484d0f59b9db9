#include "stack/tcp_nat.h"

#include <algorithm>
#include <utility>

namespace pellix::core::stack {
namespace {

std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Whether sequence number `a` is at or after `b` (RFC 1982 serial arithmetic).
bool at_or_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) >= 0; }

}  // namespace

std::size_t TcpNat::KeyHash::operator()(const Key& k) const {
  // FNV-1a over the 4-tuple; the table is small and the keys are attacker-chosen only in the
  // sense that local programs choose them.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 1099511628211ull;
    }
  };
  mix(k.source.bytes.data(), k.source.size());
  mix(k.destination.bytes.data(), k.destination.size());
  const std::uint8_t ports[4] = {
      static_cast<std::uint8_t>(k.source_port >> 8), static_cast<std::uint8_t>(k.source_port),
      static_cast<std::uint8_t>(k.destination_port >> 8), static_cast<std::uint8_t>(k.destination_port)};
  mix(ports, 4);
  return static_cast<std::size_t>(h);
}

// One port of the range may be the listener's own.
TcpNat::TcpNat(std::size_t capacity) : capacity_(std::min<std::size_t>(capacity, 65536 - 1024 - 1)) {}

void TcpNat::set_family(std::uint8_t family, const Family& f) { table(family).family = f; }

void TcpNat::set_state(Table& t, std::uint16_t port, Entry& e, State state, Clock::time_point now) {
  if (e.state == State::opening) t.opening.erase(e.queued);
  if (e.state == State::closing) t.closing.erase(e.queued);
  e.state = state;
  e.since = now;
  if (state == State::opening) e.queued = t.opening.insert(t.opening.end(), port);
  if (state == State::closing) e.queued = t.closing.insert(t.closing.end(), port);
}

void TcpNat::erase(Table& t, std::uint16_t port) {
  const auto it = t.by_port.find(port);
  if (it == t.by_port.end()) return;
  Entry& e = it->second;
  if (e.state == State::opening) t.opening.erase(e.queued);
  if (e.state == State::closing) t.closing.erase(e.queued);
  const Original& o = e.original;
  t.by_flow.erase(Key{o.source, o.source_port, o.destination, o.destination_port});
  t.by_port.erase(it);
}

void TcpNat::expire(Table& t, Clock::time_point now) {
  // Each list is in the order of its entries' times, so only its stale front is visited.
  for (auto* list : {&t.opening, &t.closing}) {
    const Clock::duration limit = list == &t.opening ? Clock::duration(kHandshakeTimeout) : kCloseLinger;
    while (!list->empty()) {
      const std::uint16_t port = list->front();
      if (now - t.by_port.at(port).since <= limit) break;
      erase(t, port);
    }
  }
}

std::optional<std::uint16_t> TcpNat::allocate(Table& t, Clock::time_point now) {
  expire(t, now);
  if (t.by_port.size() >= capacity_) {
    // Room for a new connection is taken from one that may never come (the oldest handshake),
    // else from one already over but for its last exchanges; never from a live one.
    std::list<std::uint16_t>& from = !t.opening.empty() ? t.opening : t.closing;
    if (from.empty()) return std::nullopt;
    erase(t, from.front());
    ++pressure_.evicted;
  }
  // Ports go round the whole range so that a port comes back only long after its last use
  // (the listener's side of a closed connection may still sit in TIME_WAIT).
  for (;;) {
    const std::uint16_t port = t.next_port;
    t.next_port = port == 65535 ? 1024 : static_cast<std::uint16_t>(port + 1);
    if (port == t.family->listen_port) continue;
    if (!t.by_port.contains(port)) return port;
  }
}

bool TcpNat::track(Entry& e, std::span<const std::uint8_t> bytes, const packet::Parsed& p, bool from_client) {
  const std::uint8_t flags = p.tcp_flags;
  if (flags & packet::kTcpRst) return true;
  const std::uint8_t* tcp = bytes.data() + p.l4;
  Fin& own = from_client ? e.client_fin : e.listener_fin;
  Fin& other = from_client ? e.listener_fin : e.client_fin;
  if (flags & packet::kTcpFin) {
    own.sent = true;
    // The FIN's own sequence number comes after the segment's SYN and data.
    own.seq =
        load32(tcp + 4) + ((flags & packet::kTcpSyn) ? 1u : 0u) + static_cast<std::uint32_t>(p.length - p.payload);
  }
  if ((flags & packet::kTcpAck) && other.sent && at_or_after(load32(tcp + 8), other.seq + 1)) other.acked = true;
  return e.client_fin.acked && e.listener_fin.acked;
}

TcpNat::Verdict TcpNat::translate(std::span<std::uint8_t> bytes, const packet::Parsed& p, Clock::time_point now,
                                  bool partial_checksum) {
  Table& t = table(p.version);
  if (!t.family) return Verdict::drop;
  const Family& f = *t.family;

  // The listener's side: T:L -> F:n goes back to the client as D:d -> S:s.
  if (from_listener(p)) {
    const auto it = t.by_port.find(p.destination_port);
    if (it == t.by_port.end()) return Verdict::drop;
    Entry& e = it->second;
    const bool over = track(e, bytes, p, false);
    const Original o = e.original;
    packet::rewrite(bytes, p, o.destination, o.destination_port, o.source, o.source_port, partial_checksum);
    if (over) erase(t, p.destination_port);
    return Verdict::forward;
  }

  // A client's packet: S:s -> D:d goes to the listener as F:n -> T:L.
  const bool opening = (p.tcp_flags & (packet::kTcpSyn | packet::kTcpAck)) == packet::kTcpSyn;
  const Key key{p.source, p.source_port, p.destination, p.destination_port};
  std::uint16_t port = 0;
  if (const auto it = t.by_flow.find(key); it != t.by_flow.end()) {
    port = it->second;
    Entry& e = t.by_port.at(port);
    if (opening && e.state == State::closing) {
      // The same 4-tuple opens anew after its connection closed: a new flow.
      erase(t, port);
      port = 0;
    } else if (opening && e.state == State::opening) {
      // A retransmitted SYN: the handshake's time starts again.
      set_state(t, port, e, State::opening, now);
    } else if (e.state == State::opening && (p.tcp_flags & packet::kTcpAck)) {
      // The client acknowledged the listener's SYN-ACK: a connection, no longer evictable.
      set_state(t, port, e, State::open, now);
    }
  }
  if (port == 0) {
    if (!opening) return Verdict::drop;
    const auto fresh = allocate(t, now);
    if (!fresh) {
      ++pressure_.refused;
      packet::reset_reply(bytes, p);
      return Verdict::reset;
    }
    port = *fresh;
    Entry& e = t.by_port[port];
    e.original = Original{p.source, p.source_port, p.destination, p.destination_port};
    set_state(t, port, e, State::opening, now);
    t.by_flow.emplace(key, port);
  }
  const bool over = track(t.by_port.at(port), bytes, p, true);
  packet::rewrite(bytes, p, f.far, port, f.tun, f.listen_port, partial_checksum);
  if (over) erase(t, port);
  return Verdict::forward;
}

bool TcpNat::from_listener(const packet::Parsed& p) const {
  const Table& t = table(p.version);
  return t.family && p.source == t.family->tun && p.source_port == t.family->listen_port &&
         p.destination == t.family->far;
}

const TcpNat::Original* TcpNat::lookup(std::uint8_t family, std::uint16_t port) const {
  const Table& t = table(family);
  const auto it = t.by_port.find(port);
  return it == t.by_port.end() ? nullptr : &it->second.original;
}

void TcpNat::mark_accepted(std::uint8_t family, std::uint16_t port) {
  Table& t = table(family);
  const auto it = t.by_port.find(port);
  if (it != t.by_port.end() && it->second.state == State::opening) {
    set_state(t, port, it->second, State::open, it->second.since);
  }
}

void TcpNat::mark_closed(std::uint8_t family, std::uint16_t port, const Original& original, Clock::time_point now) {
  Table& t = table(family);
  const auto it = t.by_port.find(port);
  // The port may belong to a later flow by now.
  if (it == t.by_port.end() || !(it->second.original == original)) return;
  if (it->second.state != State::closing) set_state(t, port, it->second, State::closing, now);
}

void TcpNat::expire(Clock::time_point now) {
  for (Table& t : tables_) expire(t, now);
}

TcpNat::Pressure TcpNat::take_pressure() { return std::exchange(pressure_, Pressure{}); }

}  // namespace pellix::core::stack
