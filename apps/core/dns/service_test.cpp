#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "dns/dns.h"
#include "dns/message.h"
#include "dns/upstream.h"
#include "testing/test_doh.h"
#include "testing/test_tls.h"
#include "testing/testing.h"
#include "transport/tcp_stream.h"

namespace pellix::core::dns {
namespace {

using core::testing::DohTestServer;
using core::testing::ScopedEnv;
using core::testing::TestCa;

// What a name server knows: records by name, and what it has been asked.
class Zone {
 public:
  void add(const std::string& name, const std::string& address, std::uint32_t ttl = 300) {
    std::lock_guard lock(mutex_);
    const auto a = asio::ip::make_address(address);
    records_[name].push_back(a.is_v4() ? Record::a(name, a.to_v4(), ttl) : Record::aaaa(name, a.to_v6(), ttl));
  }
  void truncate_over_udp(const std::string& name) { truncated_.insert(name); }

  // The answer to a query in wire form, as a server would give it.
  std::string respond(const std::string& wire, bool udp) {
    const auto query = parse(wire);
    if (!query || query->questions.size() != 1) return "";
    const Question& q = query->questions.front();
    const std::string name = normalize_name(q.name);
    std::lock_guard lock(mutex_);
    asked_.push_back(name + " " + std::to_string(q.type));
    Message reply = make_response(*query, rcode::kNoError);
    const auto it = records_.find(name);
    if (it == records_.end()) {
      reply.rcode = rcode::kNxDomain;
      Record soa{"test", type::kSoa, kClassIn, 60,
                 std::string("\x02"
                             "ns"
                             "\x04"
                             "test"
                             "\x00"
                             "\x05"
                             "admin"
                             "\x04"
                             "test"
                             "\x00",
                             21)};
      soa.data += std::string("\x00\x00\x00\x01\x00\x00\x0e\x10\x00\x00\x03\x84\x00\x01\x51\x80\x00\x00\x00\x1e", 20);
      reply.authorities.push_back(soa);
    } else if (udp && truncated_.contains(name)) {
      reply.truncated = true;
    } else {
      for (const Record& r : it->second) {
        if (r.type == q.type) reply.answers.push_back(r);
      }
    }
    return serialize(reply);
  }

  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  int asked_count(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(asked_.begin(), asked_.end(), entry));
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Record>> records_;
  std::set<std::string> truncated_;
  std::vector<std::string> asked_;
};

// A plain name server on 127.0.0.1: UDP and TCP on the same port.
class NameServer {
 public:
  explicit NameServer(Zone& zone) : zone_(zone) {
    for (;;) {
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address);
      socklen_t length = sizeof address;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&address), &length);
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        port_ = ntohs(address.sin_port);
        break;
      }
      ::close(udp_);
      ::close(tcp_);
    }
    ::listen(tcp_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~NameServer() {
    stop_ = true;
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
  }
  asio::ip::udp::endpoint endpoint() const {
    return {asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port_)};
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        char buffer[65536];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        const std::string reply =
            zone_.respond(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), true);
        if (!reply.empty()) ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept(tcp_, nullptr, nullptr);
        unsigned char prefix[2];
        if (::recv(fd, prefix, 2, MSG_WAITALL) == 2) {
          std::string query(prefix[0] << 8 | prefix[1], '\0');
          if (::recv(fd, query.data(), query.size(), MSG_WAITALL) == static_cast<ssize_t>(query.size())) {
            const std::string reply = zone_.respond(query, false);
            std::string framed{static_cast<char>(reply.size() >> 8), static_cast<char>(reply.size() & 0xFF)};
            framed += reply;
            (void)!::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
          }
        }
        ::close(fd);
      }
    }
  }

  Zone& zone_;
  int udp_ = -1;
  int tcp_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The core's dialer without marks: plain loopback sockets, every use counted.
class LoopbackDialer : public net::Dialer {
 public:
  awaitable<asio::ip::tcp::socket> connect_tcp(const Destination& to) override {
    if (to.is_name()) throw CoreError("the test dialer resolves no names: " + to.domain);
    tcp_connects.push_back(to);
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({to.address, to.port}, use_awaitable);
    co_return socket;
  }
  asio::ip::udp::socket open_udp(const asio::ip::address& peer) override {
    ++udp_opens;
    asio::ip::udp::socket socket(*executor);
    socket.open(peer.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6());
    return socket;
  }
  awaitable<std::vector<asio::ip::address>> resolve(const Destination& to) override {
    co_return std::vector<asio::ip::address>{to.address};
  }
  std::optional<Executor> executor;
  std::vector<Destination> tcp_connects;
  int udp_opens = 0;
};

// A proxy outbound as the DoH detour sees it: it records where it was asked to go and goes
// there over loopback.
class RecordingOutbound : public Outbound {
 public:
  const std::string& tag() const override { return tag_; }
  std::string_view type() const override { return "test"; }
  awaitable<std::unique_ptr<Stream>> connect(const Destination& to) override {
    destinations.push_back(to);
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({to.address, to.port}, use_awaitable);
    co_return std::make_unique<transport::TcpStream>(std::move(socket));
  }
  awaitable<std::unique_ptr<PacketConn>> listen_packet(const Destination&) override { throw CoreError("no UDP here"); }
  std::vector<Destination> destinations;

 private:
  std::string tag_ = "proxy";
};

class FixedRuleSets : public route::RuleSets {
 public:
  bool match(std::string_view tag, const route::RuleSetQuery& query) const override {
    return tag == "geosite-cn" && query.domain.ends_with(".cn-site.test");
  }
};

std::string query_wire(std::uint16_t id, const std::string& name, std::uint16_t t, bool edns = false) {
  Message q = make_query(id, name, t);
  if (edns) {
    Record opt;
    opt.type = type::kOpt;
    opt.klass = 1232;
    q.additionals.push_back(opt);
  }
  return serialize(q);
}

Metadata from(Network network = Network::udp) {
  Metadata m;
  m.inbound = "tun-in";
  m.network = network;
  m.source_address = asio::ip::make_address("172.19.0.1");
  return m;
}

config::DnsServer local_server(const std::string& tag) {
  config::DnsServer s;
  s.tag = tag;
  s.type = "local";
  return s;
}

config::DnsServer doh_server(const std::string& tag, const std::string& server, int port,
                             const std::string& server_name = "doh.test") {
  config::DnsServer s;
  s.tag = tag;
  s.type = "https";
  s.server = server;
  s.server_port = static_cast<std::uint16_t>(port);
  s.path = "/dns-query";
  s.tls.enabled = true;
  s.tls.server_name = server_name;
  return s;
}

std::vector<asio::ip::address> addresses_of(const Message& m) {
  std::vector<asio::ip::address> out;
  for (const Record& r : m.answers) {
    if (auto a = r.address()) out.push_back(*a);
  }
  return out;
}

// A coroutine function rather than a capturing lambda, so that nothing it uses lives in a
// closure that could be gone before it ends.
awaitable<void> ask_into(DnsService& service, std::string wire, std::string& reply) {
  reply = co_await service.answer(wire, from());
}

class DnsServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new TestCa({"doh.test", "localhost", "127.0.0.1"}); }
  static void TearDownTestSuite() { delete ca_; }

  void SetUp() override {
    dialer_.executor = io_.get_executor();
    zone_.add("www.example.test", "192.0.2.10");
    zone_.add("www.example.test", "2001:db8::10");
    zone_.add("doh.test", "127.0.0.1");
    zone_.add("short.example.test", "192.0.2.20", 0);
    for (int i = 0; i < 40; ++i) zone_.add("big.example.test", "198.51.100." + std::to_string(i + 1));
    zone_.truncate_over_udp("big.example.test");
  }

  std::unique_ptr<DnsService> make(config::DnsOptions options, bool ipv6 = true) {
    DnsDependencies d;
    d.dialer = &dialer_;
    d.rule_sets = &rule_sets_;
    d.outbound = [this](std::string_view tag) -> Outbound* { return tag == "proxy" ? &proxy_ : nullptr; };
    d.ipv6 = ipv6;
    d.local_servers = {name_server_.endpoint()};
    d.hosts_file = hosts_file_;
    return make_dns_service(io_.get_executor(), options, d);
  }

  // Asks the service and parses what it answers.
  Message ask(DnsService& service, const std::string& name, std::uint16_t t, Network network = Network::udp,
              std::uint16_t id = 0x1234) {
    std::string reply;
    core::testing::run(
        io_, [&]() -> awaitable<void> { reply = co_await service.answer(query_wire(id, name, t), from(network)); }());
    auto parsed = parse(reply);
    EXPECT_TRUE(parsed) << "the service answered something that is no DNS message";
    return parsed.value_or(Message{});
  }

  static TestCa* ca_;
  std::string hosts_file_ = "/nonexistent/hosts";
  asio::io_context io_;
  Zone zone_;
  Zone doh_zone_;
  NameServer name_server_{zone_};
  LoopbackDialer dialer_;
  RecordingOutbound proxy_;
  FixedRuleSets rule_sets_;
};
TestCa* DnsServiceTest::ca_ = nullptr;

TEST_F(DnsServiceTest, AnswersFromTheSystemsResolverAndLearnsTheNames) {
  config::DnsOptions options;
  options.servers = {local_server("local-dns")};
  auto service = make(options);
  const Message a = ask(*service, "WWW.example.test", type::kA);
  EXPECT_EQ(a.id, 0x1234);
  EXPECT_TRUE(a.response);
  EXPECT_EQ(a.rcode, rcode::kNoError);
  ASSERT_EQ(a.questions.size(), 1u);
  EXPECT_EQ(a.questions[0].name, "WWW.example.test") << "the question comes back as asked";
  EXPECT_EQ(addresses_of(a), std::vector{asio::ip::make_address("192.0.2.10")});
  EXPECT_EQ(service->domains_of(asio::ip::make_address("192.0.2.10")), std::vector<std::string>{"www.example.test"});
  EXPECT_EQ(service->domains_of(asio::ip::make_address("192.0.2.99")), std::vector<std::string>{});
  const Message aaaa = ask(*service, "www.example.test", type::kAaaa);
  EXPECT_EQ(addresses_of(aaaa), std::vector{asio::ip::make_address("2001:db8::10")});
  const Message missing = ask(*service, "nowhere.example.test", type::kA);
  EXPECT_EQ(missing.rcode, rcode::kNxDomain);
  EXPECT_GT(dialer_.udp_opens, 0) << "queries leave through the dialer";
}

TEST_F(DnsServiceTest, LocalAnswersTheHostsFileAndLocalhostItself) {
  const auto path = std::filesystem::temp_directory_path() / ("pellix-hosts-" + std::to_string(::getpid()));
  std::ofstream(path) << "127.0.0.1\tlocalhost\n::1 localhost ip6-localhost\n"
                         "10.9.8.7 Printer.lan printer  # the office printer\n#10.0.0.1 commented.lan\n";
  hosts_file_ = path.string();
  config::DnsOptions options;
  options.servers = {local_server("local-dns")};
  auto service = make(options);
  std::filesystem::remove(path);
  const std::tuple<std::string, std::uint16_t, std::vector<std::string>> cases[] = {
      {"printer.lan", type::kA, {"10.9.8.7"}},    {"PRINTER", type::kA, {"10.9.8.7"}},
      {"printer.lan", type::kAaaa, {}},  // known name, no IPv6 address: empty, not asked upstream
      {"localhost", type::kA, {"127.0.0.1"}},     {"localhost", type::kAaaa, {"::1"}},
      {"app.localhost", type::kA, {"127.0.0.1"}},
  };
  for (const auto& [name, t, expected] : cases) {
    const Message m = ask(*service, name, t);
    EXPECT_EQ(m.rcode, rcode::kNoError) << name;
    std::vector<std::string> got;
    for (const auto& a : addresses_of(m)) got.push_back(a.to_string());
    EXPECT_EQ(got, expected) << name << " " << t;
  }
  EXPECT_EQ(ask(*service, "commented.lan", type::kA).rcode, rcode::kNxDomain) << "asked upstream";
  EXPECT_EQ(zone_.asked(), std::vector<std::string>{"commented.lan 1"});
}

TEST_F(DnsServiceTest, LearntNamesAreBoundedOldestFirst) {
  // Three names of 3,000 addresses each: 9,000 learnt addresses, more than the map keeps; the
  // oldest go first, and a name asked again is fresh again.
  const auto address = [](int name, int i) {
    return "10." + std::to_string(name) + "." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  };
  for (int name = 0; name < 3; ++name) {
    for (int i = 0; i < 3000; ++i) zone_.add("many" + std::to_string(name) + ".test", address(name, i));
  }
  config::DnsOptions options;
  options.servers = {local_server("local-dns")};
  auto service = make(options);
  for (int name = 0; name < 3; ++name) {
    EXPECT_EQ(ask(*service, "many" + std::to_string(name) + ".test", type::kA, Network::tcp).answers.size(), 3000u);
  }
  const auto known = [&](int name, int i) { return service->domains_of(asio::ip::make_address(address(name, i))); };
  using Names = std::vector<std::string>;
  EXPECT_EQ(known(0, 0), Names{}) << "the oldest are gone";
  EXPECT_EQ(known(0, 2999), Names{"many0.test"});
  EXPECT_EQ(known(1, 0), Names{"many1.test"});
  EXPECT_EQ(known(2, 2999), Names{"many2.test"});
}

// Names of one CDN address: the one asked last does not replace the others, since a connection
// to the address may be for any of them. An address given more names than are kept tells none.
TEST_F(DnsServiceTest, AnAddressKeepsEveryNameItWasAnsweredFor) {
  zone_.add("shop.example.cn", "192.0.2.50");
  zone_.add("news.example.test", "192.0.2.50");
  zone_.add("news.example.test", "192.0.2.51");
  for (int i = 0; i < 17; ++i) zone_.add("crowd" + std::to_string(i) + ".example.test", "192.0.2.60");
  config::DnsOptions options;
  options.servers = {local_server("local-dns")};
  auto service = make(options);
  using Names = std::vector<std::string>;
  ask(*service, "shop.example.cn", type::kA);
  ask(*service, "NEWS.example.test", type::kA);
  ask(*service, "shop.example.cn", type::kA);  // again (from the cache): still one entry
  EXPECT_EQ(service->domains_of(asio::ip::make_address("192.0.2.50")), (Names{"shop.example.cn", "news.example.test"}));
  EXPECT_EQ(service->domains_of(asio::ip::make_address("192.0.2.51")), Names{"news.example.test"});
  for (int i = 0; i < 16; ++i) ask(*service, "crowd" + std::to_string(i) + ".example.test", type::kA);
  EXPECT_EQ(service->domains_of(asio::ip::make_address("192.0.2.60")).size(), 16u);
  ask(*service, "crowd16.example.test", type::kA);
  EXPECT_EQ(service->domains_of(asio::ip::make_address("192.0.2.60")), Names{})
      << "one name more than kept: dropping any could hide the one that disagrees";
}

TEST_F(DnsServiceTest, CachesByQuestionForTheAnswersTtl) {
  config::DnsOptions options;
  options.servers = {local_server("local-dns")};
  auto service = make(options);
  for (int i = 0; i < 3; ++i) {
    const Message m = ask(*service, "www.example.test", type::kA, Network::udp, static_cast<std::uint16_t>(100 + i));
    EXPECT_EQ(m.id, 100 + i) << "each asker gets its own id back";
    ASSERT_EQ(m.answers.size(), 1u);
    EXPECT_LE(m.answers[0].ttl, 300u);
    ask(*service, "nowhere.example.test", type::kA);  // negative answers are kept too (SOA: 30 s)
    ask(*service, "short.example.test", type::kA);    // TTL 0: never kept
  }
  EXPECT_EQ(zone_.asked_count("www.example.test 1"), 1);
  EXPECT_EQ(zone_.asked_count("nowhere.example.test 1"), 1);
  EXPECT_EQ(zone_.asked_count("short.example.test 1"), 3);
  // Another type is another question.
  ask(*service, "www.example.test", type::kAaaa);
  EXPECT_EQ(zone_.asked_count("www.example.test 28"), 1);
}

TEST_F(DnsServiceTest, ConcurrentIdenticalQuestionsShareOneUpstreamQuery) {
  config::DnsOptions options;
  options.servers = {local_server("local-dns")};
  auto service = make(options);
  std::vector<std::string> replies(8);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    asio::co_spawn(
        io_, ask_into(*service, query_wire(static_cast<std::uint16_t>(i), "www.example.test", type::kA), replies[i]),
        asio::detached);
  }
  // All eight are asked before the first answer can arrive; the loop ends when all are done.
  io_.run_for(std::chrono::seconds(10));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto m = parse(replies[i]);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->id, i);
    EXPECT_EQ(addresses_of(*m), std::vector{asio::ip::make_address("192.0.2.10")});
  }
  EXPECT_EQ(zone_.asked_count("www.example.test 1"), 1);
}

TEST_F(DnsServiceTest, TruncatedUdpAnswerIsAskedAgainOverTcpAndTruncatedForTheClient) {
  config::DnsOptions options;
  options.servers = {local_server("local-dns")};
  auto service = make(options);
  // The upstream's UDP answer is truncated: the service asks again over TCP and has all 40.
  const Message tcp = ask(*service, "big.example.test", type::kA, Network::tcp);
  EXPECT_EQ(tcp.answers.size(), 40u);
  EXPECT_FALSE(tcp.truncated);
  EXPECT_EQ(dialer_.tcp_connects.size(), 1u) << "the TCP retry goes through the dialer";
  // 40 records do not fit a plain 512-byte UDP answer: the client is told to use TCP.
  const Message udp = ask(*service, "big.example.test", type::kA, Network::udp);
  EXPECT_TRUE(udp.truncated);
  EXPECT_TRUE(udp.answers.empty());
  ASSERT_EQ(udp.questions.size(), 1u);
}

TEST_F(DnsServiceTest, AaaaIsAnsweredEmptyWithoutIpv6) {
  config::DnsOptions options;
  options.servers = {local_server("local-dns")};
  auto service = make(options, /*ipv6=*/false);
  const Message m = ask(*service, "www.example.test", type::kAaaa);
  EXPECT_EQ(m.rcode, rcode::kNoError);
  EXPECT_TRUE(m.answers.empty());
  EXPECT_EQ(zone_.asked_count("www.example.test 28"), 0) << "nothing asked upstream";
  EXPECT_EQ(addresses_of(ask(*service, "www.example.test", type::kA)).size(), 1u);
}

TEST_F(DnsServiceTest, RulesChooseTheServerBySuffixAndRuleSetThenFinal) {
  const ScopedEnv roots("SSL_CERT_FILE", ca_->root_file().string());
  doh_zone_.add("www.example.test", "203.0.113.10");
  doh_zone_.add("a.cn-site.test", "203.0.113.20");
  doh_zone_.add("shop.cn", "203.0.113.30");
  DohTestServer doh(*ca_, [this](const std::string& q) { return doh_zone_.respond(q, false); });
  zone_.add("shop.cn", "192.0.2.30");
  zone_.add("a.cn-site.test", "192.0.2.20");
  config::DnsOptions options;
  options.servers = {local_server("local-dns"), doh_server("proxy-dns", "127.0.0.1", doh.port())};
  config::DnsRule by_suffix;
  by_suffix.domain_suffix = {"cn"};
  by_suffix.server = "local-dns";
  config::DnsRule by_set;
  by_set.rule_set = {"geosite-cn"};
  by_set.server = "local-dns";
  options.rules = {by_suffix, by_set};
  options.final = "proxy-dns";
  auto service = make(options);
  const std::pair<std::string, std::string> cases[] = {
      {"shop.cn", "192.0.2.30"},             // suffix "cn"
      {"a.cn-site.test", "192.0.2.20"},      // rule set
      {"www.example.test", "203.0.113.10"},  // final
  };
  for (const auto& [name, address] : cases) {
    EXPECT_EQ(addresses_of(ask(*service, name, type::kA)), std::vector{asio::ip::make_address(address)}) << name;
  }
  EXPECT_EQ(zone_.asked_count("www.example.test 1"), 0);
  EXPECT_EQ(doh_zone_.asked_count("shop.cn 1"), 0);
}

TEST_F(DnsServiceTest, DohPostsDnsMessagesOverHttp2AndHttp11) {
  const ScopedEnv roots("SSL_CERT_FILE", ca_->root_file().string());
  doh_zone_.add("www.example.test", "203.0.113.10");
  doh_zone_.add("other.example.test", "203.0.113.11");
  for (int i = 0; i < 6; ++i) {
    doh_zone_.add("burst" + std::to_string(i) + ".example.test", "203.0.113." + std::to_string(100 + i));
  }
  const std::pair<std::vector<std::string>, std::string> servers[] = {{{"h2", "http/1.1"}, "h2"},
                                                                      {{"http/1.1"}, "http/1.1"}};
  for (const auto& [accepted, protocol] : servers) {
    SCOPED_TRACE(protocol);
    DohTestServer doh(
        *ca_, [this](const std::string& q) { return doh_zone_.respond(q, false); }, accepted);
    config::DnsOptions options;
    options.servers = {doh_server("proxy-dns", "127.0.0.1", doh.port())};
    auto service = make(options);
    EXPECT_EQ(addresses_of(ask(*service, "www.example.test", type::kA, Network::udp, 77)),
              std::vector{asio::ip::make_address("203.0.113.10")});
    EXPECT_EQ(addresses_of(ask(*service, "other.example.test", type::kA)),
              std::vector{asio::ip::make_address("203.0.113.11")});
    const auto requests = doh.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
      EXPECT_EQ(r.alpn, protocol);
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.path, "/dns-query");
      EXPECT_EQ(r.authority, "doh.test:" + std::to_string(doh.port()));
      EXPECT_EQ(r.content_type, "application/dns-message");
      const auto q = parse(r.body);
      ASSERT_TRUE(q);
      EXPECT_EQ(q->id, 0) << "RFC 8484 asks for id 0";
    }
    EXPECT_EQ(doh.connections(), 1) << "the second query reuses the connection";

    // Bursts of different questions at once: over HTTP/2 they share one connection, also when
    // they come before the service has any (the first opens it, the others wait for it).
    const auto burst = [&](DnsService& asked) {
      std::vector<std::string> replies(6);
      for (std::size_t i = 0; i < replies.size(); ++i) {
        const std::string name = "burst" + std::to_string(i) + ".example.test";
        asio::co_spawn(io_, ask_into(asked, query_wire(static_cast<std::uint16_t>(i), name, type::kA), replies[i]),
                       asio::detached);
      }
      io_.run_for(std::chrono::seconds(10));
      io_.restart();
      for (std::size_t i = 0; i < replies.size(); ++i) {
        const auto m = parse(replies[i]);
        ASSERT_TRUE(m) << i;
        EXPECT_EQ(addresses_of(*m), std::vector{asio::ip::make_address("203.0.113." + std::to_string(100 + i))});
      }
    };
    burst(*service);
    auto fresh = make(options);
    burst(*fresh);
    if (protocol == "h2") {
      EXPECT_EQ(doh.connections(), 2) << "one per service";
    }
  }
}

TEST_F(DnsServiceTest, DohServerNameIsResolvedByItsDomainResolverAndDetourCarriesIt) {
  const ScopedEnv roots("SSL_CERT_FILE", ca_->root_file().string());
  doh_zone_.add("www.example.test", "203.0.113.10");
  DohTestServer doh(*ca_, [this](const std::string& q) { return doh_zone_.respond(q, false); });
  config::DnsServer by_name = doh_server("cn-dns", "doh.test", doh.port(), "");
  by_name.domain_resolver = "local-dns";
  config::DnsServer detoured = doh_server("proxy-dns", "127.0.0.1", doh.port());
  detoured.detour = "proxy";
  config::DnsRule rule;
  rule.domain_suffix = {"example.test"};
  rule.server = "cn-dns";
  for (bool through_detour : {false, true}) {
    SCOPED_TRACE(through_detour ? "detour" : "domain_resolver");
    dialer_.tcp_connects.clear();
    proxy_.destinations.clear();
    config::DnsOptions options;
    options.servers = {local_server("local-dns"), by_name, detoured};
    options.final = through_detour ? "proxy-dns" : "cn-dns";
    if (through_detour) options.rules = {};
    auto service = make(options);
    EXPECT_EQ(addresses_of(ask(*service, "www.example.test", type::kA)),
              std::vector{asio::ip::make_address("203.0.113.10")});
    if (through_detour) {
      ASSERT_EQ(proxy_.destinations.size(), 1u);
      EXPECT_EQ(proxy_.destinations[0], Destination::from_address(asio::ip::make_address("127.0.0.1"), doh.port()));
      EXPECT_TRUE(dialer_.tcp_connects.empty()) << "nothing leaves directly";
    } else {
      EXPECT_EQ(zone_.asked_count("doh.test 1"), 1) << "the server's name asked of local-dns";
      ASSERT_EQ(dialer_.tcp_connects.size(), 1u);
      EXPECT_EQ(dialer_.tcp_connects[0].address, asio::ip::make_address("127.0.0.1"));
      EXPECT_TRUE(proxy_.destinations.empty());
    }
  }
  EXPECT_EQ(doh.server_names(), (std::vector<std::string>{"doh.test", "doh.test"})) << "SNI from the name";
}

TEST_F(DnsServiceTest, FailureAnswersServfailAndTheLogSaysWhy) {
  // The DoH server's certificate is from a root the system does not know.
  const TestCa stranger({"doh.test"});
  const ScopedEnv roots("SSL_CERT_FILE", ca_->root_file().string());
  DohTestServer doh(stranger, [this](const std::string& q) { return doh_zone_.respond(q, false); });
  config::DnsOptions options;
  options.servers = {doh_server("proxy-dns", "127.0.0.1", doh.port())};
  options.servers[0].path = "/dns-query?token=secret-user-id";
  auto service = make(options);
  ::testing::internal::CaptureStdout();
  const Message m = ask(*service, "www.example.test", type::kA);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(m.rcode, rcode::kServFail);
  EXPECT_EQ(m.id, 0x1234);
  EXPECT_NE(log.find("www.example.test A via proxy-dns failed"), std::string::npos) << log;
  EXPECT_NE(log.find("certificate"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-user-id"), std::string::npos) << "no path (it may hold a user's token)";
  // A failure is not cached: the next query tries again.
  ask(*service, "www.example.test", type::kA);
  EXPECT_EQ(doh.connections(), 2);
}

TEST_F(DnsServiceTest, MalformedQueriesAreRefusedOrDropped) {
  config::DnsOptions options;
  options.servers = {local_server("local-dns")};
  auto service = make(options);
  const auto answer = [&](const std::string& wire) {
    std::string reply;
    core::testing::run(io_, [&]() -> awaitable<void> { reply = co_await service->answer(wire, from()); }());
    return reply;
  };
  EXPECT_EQ(answer("\x12\x34\x01"), "") << "not even a header: dropped";
  std::string response = query_wire(9, "www.example.test", type::kA);
  response[2] = static_cast<char>(response[2] | 0x80);
  EXPECT_EQ(answer(response), "") << "a response is no query: dropped";
  std::string cut = query_wire(9, "www.example.test", type::kA);
  cut.resize(cut.size() - 3);
  const auto formerr = parse(answer(cut));
  ASSERT_TRUE(formerr);
  EXPECT_EQ(formerr->id, 9);
  EXPECT_EQ(formerr->rcode, rcode::kFormErr);
  Message two = make_query(10, "a.example.test", type::kA);
  two.questions.push_back(two.questions[0]);
  EXPECT_EQ(parse(answer(serialize(two)))->rcode, rcode::kFormErr);
  EXPECT_TRUE(zone_.asked().empty());
}

TEST_F(DnsServiceTest, LookupGivesAddressesForTheCoresOwnNeeds) {
  config::DnsOptions options;
  options.servers = {local_server("local-dns")};
  auto service = make(options);
  zone_.add("v6only.example.test", "2001:db8::66");
  std::vector<std::vector<asio::ip::address>> got;
  std::string failure;
  core::testing::run(io_, [&]() -> awaitable<void> {
    got.push_back(co_await service->lookup("www.example.test"));
    got.push_back(co_await service->resolver("local-dns")->lookup("v6only.example.test."));
    got.push_back(co_await service->lookup("192.0.2.77"));
    try {
      co_await service->lookup("nowhere.example.test");
    } catch (const CoreError& e) {
      failure = e.what();
    }
  }());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::vector{asio::ip::make_address("192.0.2.10")});
  EXPECT_EQ(got[1], std::vector{asio::ip::make_address("2001:db8::66")});
  EXPECT_EQ(got[2], std::vector{asio::ip::make_address("192.0.2.77")});
  EXPECT_NE(failure.find("nowhere.example.test"), std::string::npos);
  EXPECT_EQ(service->resolver("no-such-server"), nullptr);
}

TEST(DnsConfiguration, RefusesUnknownServersAndReadsResolvConf) {
  asio::io_context io;
  LoopbackDialer dialer;
  const auto build = [&](config::DnsOptions options) {
    DnsDependencies d;
    d.dialer = &dialer;
    d.local_servers = {asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 53)};
    return make_dns_service(io.get_executor(), options, d);
  };
  config::DnsOptions bad_final;
  bad_final.servers = {local_server("local-dns")};
  bad_final.final = "missing";
  EXPECT_THROW(build(bad_final), CoreError);
  config::DnsOptions bad_rule = bad_final;
  bad_rule.final.clear();
  bad_rule.rules.push_back(config::DnsRule{{"cn"}, {}, "route", "missing"});
  EXPECT_THROW(build(bad_rule), CoreError);
  config::DnsOptions bad_detour;
  bad_detour.servers = {doh_server("proxy-dns", "192.0.2.53", 443)};
  bad_detour.servers[0].detour = "missing";
  EXPECT_THROW(build(bad_detour), CoreError);

  const auto path = std::filesystem::temp_directory_path() / ("pellix-resolv-" + std::to_string(::getpid()));
  std::ofstream(path) << "# written by NetworkManager\nsearch lan\nnameserver 192.168.1.1\n"
                         "options edns0 trust-ad\nnameserver fe80::1%lo\nnameserver not-an-address\n"
                         "nameserver 2001:db8::53\n";
  const auto servers = read_resolv_conf(path.string());
  std::filesystem::remove(path);
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0], asio::ip::udp::endpoint(asio::ip::make_address("192.168.1.1"), 53));
  EXPECT_EQ(servers[1].address().to_string(), "fe80::1%lo");
  EXPECT_EQ(servers[2], asio::ip::udp::endpoint(asio::ip::make_address("2001:db8::53"), 53));
  EXPECT_TRUE(read_resolv_conf("/nonexistent/resolv.conf").empty());
}

}  // namespace
}  // namespace pellix::core::dns
