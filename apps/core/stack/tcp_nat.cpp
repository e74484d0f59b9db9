#include "stack/tcp_nat.h"

#include <algorithm>

namespace pellix::core::stack {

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

TcpNat::TcpNat(std::size_t capacity) : capacity_(std::min<std::size_t>(capacity, 65536 - 1024)) {}

void TcpNat::set_family(std::uint8_t family, const Family& f) { table(family).family = f; }

std::optional<std::uint16_t> TcpNat::allocate(Table& t) {
  if (t.by_port.size() >= capacity_) return std::nullopt;
  // Ports go round the whole range so that a port comes back only long after its last use
  // (the listener's side of a closed connection may still sit in TIME_WAIT).
  for (;;) {
    const std::uint16_t port = t.next_port;
    t.next_port = port == 65535 ? 1024 : static_cast<std::uint16_t>(port + 1);
    if (port == t.family->listen_port) continue;
    if (!t.by_port.contains(port)) return port;
  }
}

void TcpNat::erase(Table& t, std::uint16_t port) {
  const auto it = t.by_port.find(port);
  if (it == t.by_port.end()) return;
  const Original& o = it->second.original;
  t.by_flow.erase(Key{o.source, o.source_port, o.destination, o.destination_port});
  t.by_port.erase(it);
}

bool TcpNat::translate(std::span<std::uint8_t> bytes, const packet::Parsed& p, Clock::time_point now,
                       bool partial_checksum) {
  Table& t = table(p.version);
  if (!t.family) return false;
  const Family& f = *t.family;

  // The listener's side: T:L -> F:n goes back to the client as D:d -> S:s.
  if (from_listener(p)) {
    const auto it = t.by_port.find(p.destination_port);
    if (it == t.by_port.end()) return false;
    Entry& e = it->second;
    e.last = now;
    packet::rewrite(bytes, p, e.original.destination, e.original.destination_port, e.original.source,
                    e.original.source_port, partial_checksum);
    return true;
  }

  // A client's packet: S:s -> D:d goes to the listener as F:n -> T:L.
  const bool opening = (p.tcp_flags & (packet::kTcpSyn | packet::kTcpAck)) == packet::kTcpSyn;
  const Key key{p.source, p.source_port, p.destination, p.destination_port};
  std::uint16_t port = 0;
  if (const auto it = t.by_flow.find(key); it != t.by_flow.end()) {
    port = it->second;
    Entry& e = t.by_port.at(port);
    if (opening && e.closed) {
      // The same 4-tuple opens anew after its connection closed: a new flow.
      erase(t, port);
      port = 0;
    } else {
      e.last = now;
    }
  }
  if (port == 0) {
    if (!opening) return false;
    const auto fresh = allocate(t);
    if (!fresh) return false;
    port = *fresh;
    Entry e;
    e.original = Original{p.source, p.source_port, p.destination, p.destination_port};
    e.last = now;
    t.by_port.emplace(port, e);
    t.by_flow.emplace(key, port);
  }
  packet::rewrite(bytes, p, f.far, port, f.tun, f.listen_port, partial_checksum);
  return true;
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
  if (const auto it = t.by_port.find(port); it != t.by_port.end()) it->second.accepted = true;
}

void TcpNat::mark_closed(std::uint8_t family, std::uint16_t port, Clock::time_point now) {
  Table& t = table(family);
  if (const auto it = t.by_port.find(port); it != t.by_port.end()) {
    it->second.closed = true;
    it->second.closed_at = now;
  }
}

void TcpNat::expire(Clock::time_point now) {
  for (Table& t : tables_) {
    for (auto it = t.by_port.begin(); it != t.by_port.end();) {
      const Entry& e = it->second;
      const bool stale =
          (!e.accepted && now - e.last > kHandshakeTimeout) || (e.closed && now - e.closed_at > kCloseLinger);
      if (stale) {
        const Original& o = e.original;
        t.by_flow.erase(Key{o.source, o.source_port, o.destination, o.destination_port});
        it = t.by_port.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace pellix::core::stack
