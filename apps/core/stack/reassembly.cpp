#include "stack/reassembly.h"

#include <algorithm>
#include <cstring>

namespace pellix::core::stack {
namespace {

// What one piece costs beyond its bytes: its record, its allocation's own header and the datagram's
// share of the tables. Counted so that a flood of tiny pieces is bounded too.
constexpr std::size_t kPieceOverhead = 64;

// The first piece must hold the whole transport header (RFC 7112 for IPv6; for IPv4 a first piece
// too short for the ports is the tiny-fragment trick of RFC 1858).
std::size_t transport_header_size(std::uint8_t protocol) { return protocol == packet::kTcp ? 20 : 8; }

}  // namespace

std::size_t Reassembler::KeyHash::operator()(const Key& k) const {
  std::uint64_t h = 1469598103934665603ull;
  const auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  mix(k.source.family);
  for (std::size_t i = 0; i < k.source.size(); ++i) mix(k.source.bytes[i]);
  for (std::size_t i = 0; i < k.destination.size(); ++i) mix(k.destination.bytes[i]);
  mix(k.id);
  mix(k.protocol);
  return static_cast<std::size_t>(h);
}

std::optional<std::vector<std::uint8_t>> Reassembler::add(std::span<const std::uint8_t> packet,
                                                          const packet::Parsed& parsed, Clock::time_point now) {
  expire(now);
  if (!parsed.fragment || parsed.l4 > parsed.length || parsed.length > packet.size()) return std::nullopt;
  const std::span<const std::uint8_t> data = packet.subspan(parsed.l4, parsed.length - parsed.l4);
  // Wrong in itself, the piece says nothing about its datagram and is dropped alone: an empty one,
  // or one that leaves a gap no piece could fill (every piece but the last is a multiple of eight
  // bytes long).
  if (data.empty() || (parsed.more_fragments && data.size() % 8 != 0)) return std::nullopt;
  const std::uint32_t start = parsed.fragment_offset;
  const std::size_t end = start + data.size();
  // The length the datagram would have: more than its header can state discards it.
  const std::size_t limit = parsed.version == 4 ? 65535 - parsed.l4 : 65535;

  Key key{parsed.source, parsed.destination, parsed.fragment_id,
          parsed.version == 4 ? parsed.protocol : std::uint8_t{0}};
  auto found = index_.find(key);
  if (found == index_.end()) {
    while (!order_.empty() && order_.size() >= limits_.max_datagrams) remove(order_.begin());
    order_.push_back(Datagram{.key = key, .first_seen = now});
    found = index_.emplace(key, std::prev(order_.end())).first;
  }
  const Order::iterator at = found->second;
  Datagram& d = *at;
  if (d.discarded) return std::nullopt;

  bool bad = end > limit;
  if (start == 0) {
    bad = bad || data.size() < transport_header_size(parsed.protocol);
    // A fragment header inside a fragmented datagram: nothing sends that.
    bad = bad || (parsed.version == 6 && parsed.protocol == packet::kIpv6Fragment);
  }
  if (!parsed.more_fragments) {
    // A second, different end, or pieces already past it.
    bad = bad || (d.total && *d.total != end) || (!d.pieces.empty() && d.pieces.back().end > end);
  } else {
    bad = bad || (d.total && end > *d.total);
  }
  auto next = std::lower_bound(d.pieces.begin(), d.pieces.end(), start,
                               [](const Piece& piece, std::uint32_t value) { return piece.start < value; });
  if (!bad && next != d.pieces.end() && next->start == start && next->end == end) return std::nullopt;  // a repeat
  bad = bad || (next != d.pieces.begin() && std::prev(next)->end > start);
  bad = bad || (next != d.pieces.end() && next->start < end);
  bad = bad || d.pieces.size() >= limits_.max_pieces;
  const std::size_t header_size = parsed.version == 4 ? parsed.l4 : 40;
  const std::size_t cost = data.size() + kPieceOverhead + (start == 0 ? header_size : 0);
  if (bad) {
    discard(d);
    return std::nullopt;
  }
  // Room for the piece: the oldest other datagrams go first.
  while (bytes_ + cost > limits_.max_bytes) {
    auto oldest = order_.begin();
    if (oldest == at) ++oldest;
    if (oldest == order_.end()) break;
    remove(oldest);
  }
  if (bytes_ + cost > limits_.max_bytes) {
    discard(d);
    return std::nullopt;
  }

  Piece piece{.start = start, .end = static_cast<std::uint32_t>(end), .data = {data.begin(), data.end()}};
  d.pieces.insert(next, std::move(piece));
  d.received += data.size();
  d.charged += cost;
  bytes_ += cost;
  if (start == 0) {
    d.header.assign(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(header_size));
    d.protocol = parsed.protocol;
  }
  if (!parsed.more_fragments) d.total = static_cast<std::uint32_t>(end);
  // No two pieces overlap and none lies past the end, so bytes enough means no gap.
  if (!d.total || d.header.empty() || d.received != *d.total) return std::nullopt;
  if (d.header.size() + *d.total > 65535 && parsed.version == 4) {
    // The first piece's header is longer than the one the length was judged by.
    discard(d);
    return std::nullopt;
  }
  std::vector<std::uint8_t> whole = join(d);
  remove(at);
  return whole;
}

std::vector<std::uint8_t> Reassembler::join(Datagram& d) const {
  const std::size_t total = *d.total;
  std::vector<std::uint8_t> out;
  out.reserve(d.header.size() + total);
  out.insert(out.end(), d.header.begin(), d.header.end());
  std::uint8_t* h = out.data();
  if (d.key.source.family == 4) {
    const std::size_t length = d.header.size() + total;
    h[2] = static_cast<std::uint8_t>(length >> 8);
    h[3] = static_cast<std::uint8_t>(length);
    h[6] &= 0x40;  // keeps don't-fragment; no more fragments, offset 0
    h[7] = 0;
    h[10] = h[11] = 0;
    const std::uint16_t check = static_cast<std::uint16_t>(~packet::sum_words({h, d.header.size()}));
    h[10] = static_cast<std::uint8_t>(check >> 8);
    h[11] = static_cast<std::uint8_t>(check);
  } else {
    h[4] = static_cast<std::uint8_t>(total >> 8);
    h[5] = static_cast<std::uint8_t>(total);
    h[6] = d.protocol;
  }
  for (const Piece& piece : d.pieces) out.insert(out.end(), piece.data.begin(), piece.data.end());
  return out;
}

void Reassembler::discard(Datagram& d) {
  bytes_ -= d.charged;
  d.charged = 0;
  d.discarded = true;
  std::vector<Piece>().swap(d.pieces);
  std::vector<std::uint8_t>().swap(d.header);
}

void Reassembler::remove(Order::iterator it) {
  bytes_ -= it->charged;
  index_.erase(it->key);
  order_.erase(it);
}

void Reassembler::expire(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().first_seen >= limits_.timeout) remove(order_.begin());
  // After a flood the table's buckets would stay as large as the flood made them.
  if (order_.empty() && index_.bucket_count() > 64) index_ = {};
}

}  // namespace pellix::core::stack
