#include "stack/stack.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>

#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

#include "common/log.h"
#include "common/prefixed_stream.h"
#include "common/timeout.h"
#include "sniff/sniff.h"
#include "stack/packet.h"
#include "stack/reassembly.h"
#include "stack/tcp_nat.h"
#include "transport/tcp_stream.h"

namespace pellix::core::stack {
namespace {

using Clock = std::chrono::steady_clock;
using packet::Address;

// How long and how much the stack reads of a new connection to learn its server name.
constexpr std::chrono::milliseconds kSniffWait{300};
constexpr std::size_t kSniffLimit = 16 * 1024;
constexpr std::chrono::seconds kSweepInterval{5};
// Connections taken from the listener's queue at once, beyond the one that woke the loop.
constexpr int kAcceptBatch = 256;
// What the listener's socket of a connection may hold unsent. The client is on this machine, so
// a little covers the relay's next turn; and a client that stops reading would otherwise leave
// the socket's send buffer, autotuned up to tcp_wmem's 4 MiB, full of the download.
constexpr int kUnsentLimit = 128 * 1024;
constexpr std::size_t kUdpBufferSize = packet::kUdpHeadroom + 65535;
constexpr PacketInfo kBuiltPacket{};
// UDP bytes the device's thread handed over and the executor has not taken yet, and payload bytes
// waiting in all flows' queues for their outbound: past these a datagram is dropped, as a full
// link would, instead of memory growing with a flood.
constexpr std::size_t kMaxUdpBacklog = 8 * 1024 * 1024;
constexpr std::size_t kMaxUdpQueuedBytes = 32 * 1024 * 1024;
// Datagrams handed over and not taken yet past which a datagram of a new flow is refused: under a
// flood of new sources the executor's queue then drains at the cost of a lookup per datagram,
// and the datagrams of the flows it carries already wait behind a short queue, not behind the
// setting up of thousands of flows.
constexpr std::size_t kMaxNewFlowBacklog = 256;
// Buffers a flow keeps for reuse: a few, of ordinary datagram sizes.
constexpr std::size_t kMaxSpareBuffers = 4;
constexpr std::size_t kMaxSpareCapacity = 4096;
// Flows closed between sweeps after which the next sweep gives freed memory back to the system
// (the allocator keeps it otherwise, and a flood would leave the process at its peak for good).
constexpr std::size_t kTrimAfterClosed = 256;

struct UdpKey {
  Address source;
  std::uint16_t source_port = 0;
  bool operator==(const UdpKey&) const = default;
};
struct UdpKeyHash {
  std::size_t operator()(const UdpKey& k) const {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < k.source.size(); ++i) h = (h ^ k.source.bytes[i]) * 1099511628211ull;
    h = (h ^ k.source_port) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

// A receive buffer of pages of its own. A flow's buffer holds the largest datagram (64 KiB), of
// which an ordinary one touches a page or two; from the allocator, the buffers of thousands of
// flows that came and went end up touched in full and kept, while mapped pages are resident only
// once written and all go back to the system with the buffer.
class MappedBuffer {
 public:
  explicit MappedBuffer(std::size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
  }
  ~MappedBuffer() { ::munmap(data_, size_); }
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  std::span<std::uint8_t> span() const { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_;
};

struct Datagram {
  std::vector<std::uint8_t> payload;
  Destination to;
};

// How far a UDP flow has shown itself to be a conversation. When the table is full, a new flow
// takes the place of the least recently active flow of the lowest standing: a flood of new
// sources (each asking once, even when answered once) cannot push out a flow that talks both
// ways, the flows a NAT is there to keep.
enum class Standing : std::uint8_t {
  fresh,     // no answer yet
  answered,  // an answer came
  two_way,   // the client spoke again after an answer
};
constexpr std::size_t kStandings = 3;

struct UdpFlow;
using UdpOrder = std::list<UdpFlow*>;  // least recently active first

struct UdpFlow {
  explicit UdpFlow(Executor executor) : wake(executor, Clock::time_point::max()) {}
  UdpKey key;
  Metadata metadata;
  std::unique_ptr<PacketConn> conn;
  std::deque<Datagram> queue;
  std::size_t queued_bytes = 0;                  // payload bytes in queue
  std::vector<std::vector<std::uint8_t>> spare;  // payload buffers to reuse
  asio::steady_timer wake;
  Clock::time_point last;
  Standing standing = Standing::fresh;
  UdpOrder::iterator place;  // in the stack's order of its standing while the flow is in the table
  bool closed = false;

  void close() {
    if (closed) return;
    closed = true;
    if (conn) conn->close();
    wake.cancel();
  }
};

Address next_address(Address a, int step) {
  for (int i = static_cast<int>(a.size()) - 1; i >= 0; --i) {
    const int v = a.bytes[static_cast<std::size_t>(i)] + step;
    a.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xff);
    if (v >= 0 && v <= 0xff) break;
  }
  return a;
}

bool usable(const Address& a, const Address& network, unsigned prefix) {
  if (!packet::in_prefix(a, network, prefix)) return false;
  const unsigned bits = static_cast<unsigned>(a.size() * 8);
  if (prefix + 1 >= bits) return true;  // /31, /32, /127, /128: no network or broadcast address
  // Neither the prefix's first (network, subnet-router anycast) nor its last address.
  bool all_zero = true, all_one = true;
  for (unsigned bit = prefix; bit < bits; ++bit) {
    const bool set = (a.bytes[bit / 8] >> (7 - bit % 8)) & 1;
    all_zero = all_zero && !set;
    all_one = all_one && set;
  }
  return !all_zero && !all_one;
}

std::string_view view(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t to) {
  return {reinterpret_cast<const char*>(v.data()) + from, to - from};
}

class PacketStack final : public Stack, public std::enable_shared_from_this<PacketStack> {
 public:
  PacketStack(Executor executor, StackOptions options, Dispatcher& dispatcher, dns::DnsService* dns,
              std::shared_ptr<PacketWriter> writer)
      : executor_(std::move(executor)),
        options_(std::move(options)),
        dispatcher_(dispatcher),
        dns_(dns),
        writer_(*writer),
        writer_owner_(std::move(writer)),
        nat_(kMaxTcpFlows),
        sweep_(executor_) {}

  void start() override {
    for (const auto* cidr : {options_.v4 ? &*options_.v4 : nullptr, options_.v6 ? &*options_.v6 : nullptr}) {
      if (!cidr) continue;
      const Address tun = Address::from(cidr->network);
      auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(executor_);
      const asio::ip::tcp::endpoint at(cidr->network, 0);
      acceptor->open(at.protocol());
      acceptor->set_option(asio::socket_base::reuse_address(true));
      acceptor->bind(at);
      acceptor->listen(4096);
      TcpNat::Family f;
      f.tun = tun;
      f.far = Address::from(far_address(*cidr));
      f.listen_port = acceptor->local_endpoint().port();
      nat_.set_family(tun.family, f);
      prefixes_.push_back({tun, cidr->prefix});
      far_[tun.family == 4 ? 0 : 1] = f.far;
      log::debug("tun stack: TCP listener on {}", acceptor->local_endpoint().address().to_string());
      asio::co_spawn(executor_, accept_loop(shared_from_this(), *acceptor, tun.family), asio::detached);
      acceptors_.push_back(std::move(acceptor));
    }
    asio::co_spawn(executor_, sweep_loop(shared_from_this()), asio::detached);
  }

  void stop() override {
    stopped_ = true;
    for (auto& a : acceptors_) {
      boost::system::error_code ec;
      a->close(ec);
    }
    sweep_.cancel();
    for (auto& [key, flow] : udp_) flow->close();
    udp_.clear();
    for (auto& order : udp_order_) order.clear();
  }

  // On the device's thread. TCP and echo are answered here; UDP goes to the executor.
  void input(std::span<std::uint8_t> bytes, const PacketInfo& device_info) override {
    if (stopped_) return;
    auto parsed = packet::parse(bytes);
    if (!parsed) return;
    // A datagram the kernel fragmented at the TUN's MTU goes on once its pieces are together, as
    // one packet the stack built (complete checksums, no device header).
    std::optional<std::vector<std::uint8_t>> whole;
    if (parsed->fragment) {
      {
        const std::lock_guard lock(fragments_mutex_);
        whole = fragments_.add(bytes, *parsed, Clock::now());
      }
      if (!whole) return;
      bytes = *whole;
      parsed = packet::parse(bytes);
      if (!parsed || parsed->fragment) return;
    }
    const PacketInfo& info = whole ? kBuiltPacket : device_info;
    const auto packet = bytes.first(parsed->length);
    switch (parsed->protocol) {
      case packet::kTcp: {
        TcpNat::Verdict verdict;
        {
          const std::lock_guard lock(nat_mutex_);
          // A connection to the TUN's own link is not carried: the outbound's socket would
          // reach it through the TUN again, and again.
          if (!hijacked(*parsed) && on_link(parsed->destination) && !nat_.from_listener(*parsed)) return;
          verdict = nat_.translate(packet, *parsed, Clock::now(), info.partial_checksum);
        }
        if (verdict == TcpNat::Verdict::forward) writer_.write_packet(packet, info.device_header);
        // The refusal is a packet of our own: complete checksums, no offload.
        if (verdict == TcpNat::Verdict::reset) {
          writer_.write_packet(packet.first(packet::reset_size(parsed->version)), nullptr);
        }
        return;
      }
      case packet::kUdp: {
        if (!family_enabled(parsed->version)) return;
        // Neither the TUN's link (as for TCP) nor multicast and broadcast, which no outbound
        // carries as they were meant; DNS to anywhere is answered.
        const bool dns = hijacked(*parsed);
        if (!dns && (on_link(parsed->destination) || !unicast(parsed->destination))) return;
        if (udp_backlog_.fetch_add(packet.size()) + packet.size() > kMaxUdpBacklog) {
          udp_backlog_ -= packet.size();
          return;
        }
        ++udp_waiting_;
        asio::post(executor_, [self = shared_from_this(),
                               datagram = std::vector<std::uint8_t>(packet.begin(), packet.end()), dns]() mutable {
          self->udp_backlog_ -= datagram.size();
          --self->udp_waiting_;
          if (self->stopped_) return;
          const auto p = packet::parse(datagram);
          if (!p) return;
          if (dns) {
            self->dns_udp(datagram, *p);
          } else {
            self->udp_input(datagram, *p);
          }
        });
        return;
      }
      case packet::kIcmp:
      case packet::kIcmp6:
        if (on_link(parsed->destination) && packet::echo_reply(packet, *parsed)) {
          writer_.write_packet(packet, info.device_header);
        }
        return;
      default:
        return;
    }
  }

 private:
  bool family_enabled(std::uint8_t version) const {
    return version == 4 ? options_.v4.has_value() : options_.v6.has_value();
  }

  bool hijacked(const packet::Parsed& p) const { return options_.dns_hijack && dns_ && p.destination_port == 53; }

  static bool unicast(const Address& a) { return a.family == 4 ? a.bytes[0] < 224 : a.bytes[0] != 0xff; }

  bool on_link(const Address& a) const {
    for (const auto& [network, prefix] : prefixes_) {
      if (packet::in_prefix(a, network, prefix)) return true;
    }
    return false;
  }

  // ---- TCP ----

  static awaitable<void> accept_loop(std::shared_ptr<PacketStack> self, asio::ip::tcp::acceptor& acceptor,
                                     std::uint8_t family) {
    // Synchronous accepts below return would_block when the queue is empty.
    acceptor.non_blocking(true);
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      if (self->stopped_) co_return;
      if (ec) {
        // Out of descriptors and the like: the pending connection stays queued; try again soon.
        log::warn("tun stack: accept: {}", ec.message());
        asio::steady_timer pause(self->executor_, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      self->take(std::move(socket), family);
      // Each wake of this loop waits its turn behind every other ready handler, and with
      // thousands of flows busy that is one accept in a long while: the kernel's queue (4096)
      // would overflow under a burst and its clients wait out SYN retransmissions of 1 and 3 s.
      // So what is queued is taken now, a bounded batch at a time.
      for (int i = 0; i < kAcceptBatch; ++i) {
        auto more = acceptor.accept(ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) {
          log::warn("tun stack: accept: {}", ec.message());
          break;
        }
        self->take(std::move(more), family);
      }
    }
  }

  // A connection the listener accepted: carried if the translation made it.
  void take(asio::ip::tcp::socket socket, std::uint8_t family) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;
    // Only connections the translation made come from the far address; anything else reached
    // the listener directly and is not ours to carry.
    if (!(Address::from(peer.address()) == far_[family == 4 ? 0 : 1])) return;
    std::optional<TcpNat::Original> original;
    {
      const std::lock_guard lock(nat_mutex_);
      if (const auto* found = nat_.lookup(family, peer.port())) {
        original = *found;
        nat_.mark_accepted(family, peer.port());
      }
    }
    if (!original) return;
    asio::co_spawn(executor_, handle_tcp(shared_from_this(), std::move(socket), *original, family, peer.port()),
                   asio::detached);
  }

  static awaitable<void> handle_tcp(std::shared_ptr<PacketStack> self, asio::ip::tcp::socket socket,
                                    TcpNat::Original original, std::uint8_t family, std::uint16_t port) {
    Metadata metadata;
    metadata.inbound = self->options_.tag;
    metadata.network = Network::tcp;
    metadata.source_address = original.source.to_asio();
    metadata.source_port = original.source_port;
    metadata.destination = Destination::from_address(original.destination.to_asio(), original.destination_port);
    try {
      boost::system::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(kUnsentLimit), ignored);
      if (self->options_.dns_hijack && self->dns_ && original.destination_port == 53) {
        co_await self->dns_tcp(std::move(socket), metadata);
      } else {
        // The name the connection carries comes first; the names DNS gave its address are
        // someone's lookup, maybe for another site of that address.
        FirstBytes first = co_await read_first_bytes(self->executor_, socket, metadata.domain);
        if (metadata.domain.empty() && self->dns_) {
          metadata.dns_names = self->dns_->domains_of(metadata.destination.address);
        }
        std::unique_ptr<Stream> stream = std::make_unique<transport::TcpStream>(std::move(socket));
        stream = with_prefix(std::move(stream), std::move(first.data), first.ended);
        co_await self->dispatcher_.handle_stream(std::move(stream), std::move(metadata));
      }
    } catch (const std::exception& e) {
      log::debug("tun stack: tcp {}: {}", metadata.destination.to_string(), e.what());
    }
    const std::lock_guard lock(self->nat_mutex_);
    self->nat_.mark_closed(family, port, original, Clock::now());
  }

  struct FirstBytes {
    std::string data;
    bool ended = false;  // the client's end of stream came with them
  };

  // Reads what the client sends first (for a short while) and learns the server name from it.
  static awaitable<FirstBytes> read_first_bytes(Executor executor, asio::ip::tcp::socket& socket, std::string& domain) {
    FirstBytes first;
    std::string& data = first.data;
    const Deadline deadline(executor, kSniffWait, [&socket] {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
    char buffer[4096];
    while (!deadline.expired() && data.size() < kSniffLimit) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
      if (ec == asio::error::eof) first.ended = true;
      if (ec || n == 0) break;
      data.append(buffer, n);
      const auto result = sniff::sniff_domain(data);
      if (result.status == sniff::SniffStatus::found) {
        domain = result.domain;
        break;
      }
      if (result.status != sniff::SniffStatus::need_more) break;
    }
    co_return first;
  }

  // DNS over TCP: length-prefixed messages, answered in turn.
  awaitable<void> dns_tcp(asio::ip::tcp::socket socket, Metadata metadata) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffer(2 + 65535);
    for (;;) {
      boost::system::error_code ec;
      std::size_t length = 0;
      {
        const Deadline idle(executor_, kDnsTcpIdleTimeout, [&socket] {
          boost::system::error_code ignored;
          socket.cancel(ignored);
        });
        co_await asio::async_read(socket, asio::buffer(buffer.data(), 2), asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        length = static_cast<std::size_t>(buffer[0] << 8 | buffer[1]);
        co_await asio::async_read(socket, asio::buffer(buffer.data() + 2, length),
                                  asio::redirect_error(use_awaitable, ec));
      }
      if (ec) co_return;
      std::string answer = co_await dns_->answer(view(buffer, 2, 2 + length), metadata);
      if (answer.empty() || answer.size() > 65535) co_return;
      const std::uint8_t prefix[2] = {static_cast<std::uint8_t>(answer.size() >> 8),
                                      static_cast<std::uint8_t>(answer.size())};
      const std::array<asio::const_buffer, 2> out = {asio::buffer(prefix), asio::buffer(answer)};
      co_await asio::async_write(socket, out, use_awaitable);
    }
  }

  // ---- DNS over UDP ----

  void dns_udp(std::span<const std::uint8_t> bytes, const packet::Parsed& p) {
    if (dns_in_flight_ >= kMaxDnsInFlight) return;
    ++dns_in_flight_;
    Metadata metadata;
    metadata.inbound = options_.tag;
    metadata.network = Network::udp;
    metadata.source_address = p.source.to_asio();
    metadata.source_port = p.source_port;
    metadata.destination = Destination::from_address(p.destination.to_asio(), p.destination_port);
    std::string query(reinterpret_cast<const char*>(bytes.data()) + p.payload, p.length - p.payload);
    asio::co_spawn(
        executor_,
        dns_answer(shared_from_this(), std::move(query), std::move(metadata), p.source, p.source_port, p.destination),
        asio::detached);
  }

  static awaitable<void> dns_answer(std::shared_ptr<PacketStack> self, std::string query, Metadata metadata,
                                    Address client, std::uint16_t client_port, Address server) {
    try {
      const std::string answer = co_await self->dns_->answer(query, metadata);
      if (!answer.empty() && answer.size() <= 65507 && !self->stopped_) {
        std::vector<std::uint8_t> buffer(packet::kUdpHeadroom + answer.size());
        std::memcpy(buffer.data() + packet::kUdpHeadroom, answer.data(), answer.size());
        self->writer_.write_packet(packet::build_udp(buffer, answer.size(), server, 53, client, client_port), nullptr);
      }
    } catch (const std::exception& e) {
      log::debug("tun stack: dns: {}", e.what());
    }
    --self->dns_in_flight_;
  }

  // ---- UDP ----

  using UdpTable = std::unordered_map<UdpKey, std::shared_ptr<UdpFlow>, UdpKeyHash>;

  void udp_input(std::span<const std::uint8_t> bytes, const packet::Parsed& p) {
    const UdpKey key{p.source, p.source_port};
    const auto now = Clock::now();
    auto it = udp_.find(key);
    if (it == udp_.end()) {
      if (udp_waiting_ > kMaxNewFlowBacklog) return;
      if (udp_.size() >= kMaxUdpFlows) evict_flow();
      auto flow = std::make_shared<UdpFlow>(executor_);
      flow->key = key;
      flow->last = now;
      Metadata& m = flow->metadata;
      m.inbound = options_.tag;
      m.network = Network::udp;
      m.source_address = p.source.to_asio();
      m.source_port = p.source_port;
      m.destination = Destination::from_address(p.destination.to_asio(), p.destination_port);
      if (dns_) m.dns_names = dns_->domains_of(m.destination.address);
      auto& order = udp_order_[static_cast<std::size_t>(Standing::fresh)];
      flow->place = order.insert(order.end(), flow.get());
      it = udp_.emplace(key, flow).first;
      asio::co_spawn(executor_, run_flow(shared_from_this(), flow), asio::detached);
    }
    UdpFlow& flow = *it->second;
    flow.last = now;
    touch(flow, flow.standing == Standing::answered ? Standing::two_way : flow.standing);
    const std::size_t size = p.length - p.payload;
    if (flow.queue.size() >= kMaxUdpQueue || udp_queued_bytes_ + size > kMaxUdpQueuedBytes) return;
    Datagram d;
    if (!flow.spare.empty()) {
      d.payload = std::move(flow.spare.back());
      flow.spare.pop_back();
    }
    d.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(p.payload),
                     bytes.begin() + static_cast<std::ptrdiff_t>(p.length));
    d.to = Destination::from_address(p.destination.to_asio(), p.destination_port);
    flow.queue.push_back(std::move(d));
    flow.queued_bytes += size;
    udp_queued_bytes_ += size;
    flow.wake.cancel_one();
  }

  // Moves a flow in the table to the most recently active end of its standing's order.
  void touch(UdpFlow& flow, Standing standing) {
    auto& from = udp_order_[static_cast<std::size_t>(flow.standing)];
    auto& to = udp_order_[static_cast<std::size_t>(standing)];
    to.splice(to.end(), from, flow.place);
    flow.standing = standing;
  }

  // Makes room for a new flow: the least recently active of the lowest standing goes.
  void evict_flow() {
    for (auto& order : udp_order_) {
      if (order.empty()) continue;
      const auto it = udp_.find(order.front()->key);
      if (it != udp_.end()) erase_flow(it);
      return;
    }
  }

  // Closes a flow of the table and takes it out: its coroutines end on their own.
  UdpTable::iterator erase_flow(UdpTable::iterator it) {
    UdpFlow& flow = *it->second;
    flow.close();
    udp_order_[static_cast<std::size_t>(flow.standing)].erase(flow.place);
    udp_queued_bytes_ -= flow.queued_bytes;
    flow.queued_bytes = 0;
    flow.queue.clear();
    std::vector<std::vector<std::uint8_t>>().swap(flow.spare);
    ++udp_closed_;
    return udp_.erase(it);
  }

  void forget(const std::shared_ptr<UdpFlow>& flow) {
    if (flow->closed) return;  // out of the table already
    const auto it = udp_.find(flow->key);
    if (it != udp_.end() && it->second == flow) {
      erase_flow(it);
    } else {
      flow->close();
    }
  }

  // Opens the flow's outbound side, then sends what the client queues.
  static awaitable<void> run_flow(std::shared_ptr<PacketStack> self, std::shared_ptr<UdpFlow> flow) {
    try {
      auto conn = co_await self->dispatcher_.open_packet(flow->metadata);
      if (flow->closed) {
        conn->close();
        co_return;
      }
      flow->conn = std::move(conn);
      asio::co_spawn(self->executor_, receive_flow(self, flow), asio::detached);
      while (!flow->closed) {
        if (flow->queue.empty()) {
          flow->wake.expires_at(Clock::time_point::max());
          boost::system::error_code ec;
          co_await flow->wake.async_wait(asio::redirect_error(use_awaitable, ec));
          continue;
        }
        Datagram d = std::move(flow->queue.front());
        flow->queue.pop_front();
        flow->queued_bytes -= d.payload.size();
        self->udp_queued_bytes_ -= d.payload.size();
        co_await flow->conn->send_to(asio::buffer(d.payload), d.to);
        if (!flow->closed && flow->spare.size() < kMaxSpareBuffers && d.payload.capacity() <= kMaxSpareCapacity) {
          flow->spare.push_back(std::move(d.payload));
        }
      }
    } catch (const std::exception& e) {
      log::debug("tun stack: udp {}: {}", flow->metadata.destination.to_string(), e.what());
    }
    self->forget(flow);
  }

  // Writes the replies of the flow's outbound side back into the TUN.
  static awaitable<void> receive_flow(std::shared_ptr<PacketStack> self, std::shared_ptr<UdpFlow> flow) {
    try {
      const MappedBuffer buffer(kUdpBufferSize);
      const std::span<std::uint8_t> whole = buffer.span();
      while (!flow->closed) {
        auto [size, from] = co_await flow->conn->receive_from(
            asio::buffer(whole.data() + packet::kUdpHeadroom, whole.size() - packet::kUdpHeadroom));
        if (flow->closed || self->stopped_) break;
        flow->last = Clock::now();
        self->touch(*flow, std::max(flow->standing, Standing::answered));
        asio::ip::address address = from.is_name() ? flow->metadata.destination.address : from.address;
        const std::uint8_t family = flow->key.source.family;
        if (address.is_v6() && address.to_v6().is_v4_mapped() && family == 4) {
          address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        }
        if ((family == 4) != address.is_v4()) continue;  // a sender the client could not tell apart
        self->writer_.write_packet(
            packet::build_udp(whole, size, Address::from(address), from.port, flow->key.source, flow->key.source_port),
            nullptr);
      }
    } catch (const std::exception& e) {
      if (!flow->closed) log::debug("tun stack: udp {}: {}", flow->metadata.destination.to_string(), e.what());
    }
    self->forget(flow);
  }

  // ---- time-outs ----

  static awaitable<void> sweep_loop(std::shared_ptr<PacketStack> self) {
    bool trim = false;
    while (!self->stopped_) {
      self->sweep_.expires_after(kSweepInterval);
      boost::system::error_code ec;
      co_await self->sweep_.async_wait(asio::redirect_error(use_awaitable, ec));
      if (self->stopped_) break;
      const auto now = Clock::now();
      TcpNat::Pressure pressure;
      {
        const std::lock_guard lock(self->nat_mutex_);
        self->nat_.expire(now);
        pressure = self->nat_.take_pressure();
      }
      if (pressure.evicted > 0 || pressure.refused > 0) {
        log::warn("tun stack: TCP table full: {} unfinished handshakes given up, {} new connections refused",
                  pressure.evicted, pressure.refused);
      }
      {
        const std::lock_guard lock(self->fragments_mutex_);
        self->fragments_.expire(now);
      }
      for (auto it = self->udp_.begin(); it != self->udp_.end();) {
        if (now - it->second->last > kUdpIdleTimeout) {
          it = self->erase_flow(it);
        } else {
          ++it;
        }
      }
      // A table that a flood grew keeps its buckets unless told.
      auto& table = self->udp_;
      if (table.bucket_count() > 64 && table.size() * 4 < table.bucket_count()) table.rehash(0);
      // The closed flows' buffers are freed once their coroutines have seen the cancellation,
      // after this sweep: the next one gives the memory back.
      if (trim) malloc_trim(0);
      trim = self->udp_closed_ >= kTrimAfterClosed;
      if (trim) self->udp_closed_ = 0;
    }
  }

  Executor executor_;
  StackOptions options_;
  Dispatcher& dispatcher_;
  dns::DnsService* dns_;
  PacketWriter& writer_;
  std::shared_ptr<PacketWriter> writer_owner_;
  // The device's thread translates while this one accepts, closes and expires.
  std::mutex nat_mutex_;
  TcpNat nat_;
  asio::steady_timer sweep_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<std::pair<Address, unsigned>> prefixes_;
  // Fragments arrive on the device's thread; the sweep expires them on the executor's.
  std::mutex fragments_mutex_;
  Reassembler fragments_;
  Address far_[2];
  UdpTable udp_;
  std::array<UdpOrder, kStandings> udp_order_;  // the flows of udp_ by standing
  std::size_t udp_queued_bytes_ = 0;
  std::size_t udp_closed_ = 0;                // since the last sweep that asked for a trim
  std::atomic<std::size_t> udp_backlog_ = 0;  // bytes
  std::atomic<std::size_t> udp_waiting_ = 0;  // datagrams
  std::size_t dns_in_flight_ = 0;
  std::atomic<bool> stopped_ = false;
};

}  // namespace

asio::ip::address far_address(const config::Cidr& tun) {
  const Address own = Address::from(tun.network);
  const Address next = next_address(own, +1);
  if (usable(next, own, tun.prefix)) return next.to_asio();
  const Address previous = next_address(own, -1);
  if (usable(previous, own, tun.prefix)) return previous.to_asio();
  return next.to_asio();  // a host prefix: the default route through the TUN reaches it
}

std::shared_ptr<Stack> make_stack(Executor executor, StackOptions options, Dispatcher& dispatcher, dns::DnsService* dns,
                                  std::shared_ptr<PacketWriter> writer) {
  return std::make_shared<PacketStack>(std::move(executor), std::move(options), dispatcher, dns, writer);
}

}  // namespace pellix::core::stack
