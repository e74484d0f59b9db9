// The TLS-family outbounds against Debian's servers on loopback, each line written the way the
// page's parser writes it from a share link or a Clash entry.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config.h"
#include "net/dialer.h"
#include "outbound/outbound.h"
#include "outbound/sip003.h"
#include "outbound/tls_family.h"
#include "peer_fixture.h"
#include "testing/testing.h"

namespace pellix::core::peers {
namespace {

using Json = nlohmann::json;

class PeersEnvironment : public ::testing::Environment {
 public:
  // The plugin child (PluginChild below) needs none of the peers.
  void SetUp() override {
    if (std::getenv("PELLIX_PEERS_PLUGIN_CHILD") == nullptr) peers();
  }
  void TearDown() override { stop_peers(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

// A line as the page writes it, read by the configuration's own parser: what the core gives the
// outbound.
config::Outbound outbound_options(const Json& json) {
  auto parsed = config::parse_config(Json{{"outbounds", Json::array({json})}}.dump());
  if (!parsed) throw std::runtime_error("the line is refused: " + parsed.error());
  return parsed->outbounds.front();
}

std::string random_text(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// A named coroutine (not a capturing lambda, whose captures die with the closure).
awaitable<void> write_all(Stream& stream, const std::string& data) {
  for (std::size_t at = 0; at < data.size(); at += 8192) {
    co_await stream.write(asio::buffer(data.data() + at, std::min<std::size_t>(8192, data.size() - at)));
  }
}

// Sends `size` random bytes through the outbound to the echo server while reading them back.
awaitable<void> tcp_round_trip(Outbound& outbound, std::size_t size) {
  const Destination echo = Destination::from_address(asio::ip::make_address("127.0.0.1"), peers().echo->tcp_port());
  std::unique_ptr<Stream> stream = co_await outbound.connect(echo);
  const std::string sent = random_text(size);
  Executor executor = co_await asio::this_coro::executor;
  asio::steady_timer written(executor, asio::steady_timer::time_point::max());
  bool writer_done = false;
  std::exception_ptr writer_error;
  asio::co_spawn(executor, write_all(*stream, sent), [&](std::exception_ptr e) {
    writer_error = e;
    writer_done = true;
    written.cancel();
  });
  std::string received;
  char buffer[16 * 1024];
  while (received.size() < sent.size()) {
    const std::size_t n = co_await stream->read_some(asio::buffer(buffer));
    if (n == 0) break;
    received.append(buffer, n);
  }
  while (!writer_done) {
    boost::system::error_code ignored;
    co_await written.async_wait(asio::redirect_error(use_awaitable, ignored));
  }
  if (writer_error) std::rethrow_exception(writer_error);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "the echo differs from what was sent";
  stream->close();
}

// Datagrams to two destinations through one association (a flow from one source port, as the
// TUN's stack opens it), each answered by its own echo.
awaitable<void> udp_round_trip(Outbound& outbound) {
  const Destination echo = Destination::from_address(asio::ip::make_address("127.0.0.1"), peers().echo->udp_port());
  const Destination other = Destination::from_address(asio::ip::make_address("127.0.0.2"), peers().echo->udp_port());
  std::unique_ptr<PacketConn> conn = co_await outbound.listen_packet(echo);
  for (int i = 0; i < 4; ++i) {
    const Destination& to = i % 2 == 0 ? echo : other;
    // Up to 1,600 bytes: v2ray's own UDP relay reads datagrams in 2 KiB buffers.
    const std::string payload = "datagram " + std::to_string(i) + " " + random_text(100 + i * 500);
    co_await conn->send_to(asio::buffer(payload), to);
    std::string buffer(4096, '\0');
    const auto [n, from] = co_await conn->receive_from(asio::buffer(buffer.data(), buffer.size()));
    EXPECT_EQ(n, payload.size());
    EXPECT_TRUE(buffer.substr(0, n) == payload) << "datagram " << i << " differs";
    EXPECT_EQ(from, to);
  }
  conn->close();
}

// A refused credential: the connection ends or fails, and nothing reaches the target. Some
// servers (v2ray's VMess) keep a refused connection open and read on, so as not to tell a prober
// anything; there the test sees no answer within a few seconds and closes the connection itself.
awaitable<void> refused(Outbound& outbound) {
  const Destination echo = Destination::from_address(asio::ip::make_address("127.0.0.1"), peers().echo->tcp_port());
  std::shared_ptr<Stream> stream;
  try {
    stream = co_await outbound.connect(echo);
    co_await stream->write(asio::buffer(std::string_view("hello")));
  } catch (const std::exception&) {
    co_return;
  }
  Executor executor = co_await asio::this_coro::executor;
  asio::steady_timer patience(executor, std::chrono::seconds(4));
  patience.async_wait([stream](const boost::system::error_code& ec) {
    if (!ec) stream->close();
  });
  try {
    char buffer[64];
    const std::size_t n = co_await stream->read_some(asio::buffer(buffer));
    EXPECT_EQ(n, 0u) << "the target answered through a wrong credential: " << std::string(buffer, n);
  } catch (const std::exception&) {
    // Refused by the server, or cut by the test after its patience ran out.
  }
  patience.cancel();
}

struct Line {
  std::string name;
  // The outbound as the parser writes it; `credential` replaces the password or user id.
  std::function<Json(const Peers&, const std::string& credential)> json;
  std::string credential;
  std::string wrong_credential;
};

Json tls(std::string_view server_name, std::vector<std::string> alpn = {}) {
  Json t = {{"enabled", true}, {"server_name", server_name}};
  if (!alpn.empty()) t["alpn"] = alpn;
  return t;
}

Json vmess(std::uint16_t port, const std::string& uuid, std::string security) {
  return {{"type", "vmess"}, {"tag", "proxy"},       {"server", "127.0.0.1"}, {"server_port", port},
          {"uuid", uuid},    {"security", security}, {"alter_id", 0}};
}

Json vless(std::uint16_t port, const std::string& uuid) {
  return {{"type", "vless"}, {"tag", "proxy"}, {"server", "127.0.0.1"}, {"server_port", port}, {"uuid", uuid}};
}

Json trojan(std::uint16_t port, const std::string& password) {
  return {{"type", "trojan"},    {"tag", "proxy"},       {"server", "127.0.0.1"},
          {"server_port", port}, {"password", password}, {"tls", tls(kServerName)}};
}

const std::string kWrongUuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

std::vector<Line> lines() {
  const std::string uuid(kUuid), password(kPassword);
  std::vector<Line> out;
  // trojan://PASSWORD@127.0.0.1:PORT?sni=peer.test
  out.push_back({"TrojanGfw", [](const Peers& p, const std::string& c) { return trojan(p.trojan, c); }, password,
                 "wrong password"});
  out.push_back({"TrojanOnV2ray", [](const Peers& p, const std::string& c) { return trojan(p.trojan_v2ray, c); },
                 password, "wrong password"});
  // A Clash entry with client-fingerprint: uTLS is accepted and not applied.
  out.push_back({"TrojanWithUtls",
                 [](const Peers& p, const std::string& c) {
                   Json j = trojan(p.trojan, c);
                   j["tls"]["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
                   return j;
                 },
                 password, "wrong password"});
  // vmess:// links, "net": "tcp", each security the parser may write from "scy".
  for (const char* security : {"auto", "aes-128-gcm", "chacha20-poly1305", "none"}) {
    std::string name = std::string("VmessTcp_") + security;
    for (char& c : name) c = c == '-' ? '_' : c;
    out.push_back({name, [security](const Peers& p, const std::string& c) { return vmess(p.vmess_tcp, c, security); },
                   uuid, kWrongUuid});
  }
  // "net": "ws", "path": "/ws", "host": "peer.test", no TLS.
  out.push_back({"VmessWs",
                 [](const Peers& p, const std::string& c) {
                   Json j = vmess(p.vmess_ws, c, "auto");
                   j["transport"] = {{"type", "ws"}, {"path", "/ws"}, {"headers", {{"Host", "peer.test"}}}};
                   return j;
                 },
                 uuid, kWrongUuid});
  out.push_back({"VmessWsTls",
                 [](const Peers& p, const std::string& c) {
                   // "net": "ws", "tls": "tls", "scy": "chacha20-poly1305", no host: the TLS name.
                   Json j = vmess(p.vmess_wss, c, "chacha20-poly1305");
                   j["tls"] = tls(kServerName);
                   j["transport"] = {{"type", "ws"}, {"path", "/wss"}};
                   return j;
                 },
                 uuid, kWrongUuid});
  // "net": "h2", "host": "h2.test", "path": "/h2".
  out.push_back({"VmessH2",
                 [](const Peers& p, const std::string& c) {
                   Json j = vmess(p.vmess_h2, c, "auto");
                   j["tls"] = tls(kServerName);
                   j["transport"] = {{"type", "http"}, {"path", "/h2"}, {"host", Json::array({"h2.test"})}};
                   return j;
                 },
                 uuid, kWrongUuid});
  // vless://UUID@127.0.0.1:PORT?security=tls&sni=peer.test&alpn=h2,http/1.1
  out.push_back({"VlessTcpTls",
                 [](const Peers& p, const std::string& c) {
                   Json j = vless(p.vless_tls, c);
                   j["tls"] = tls(kServerName, {"h2", "http/1.1"});
                   return j;
                 },
                 uuid, kWrongUuid});
  // vless://UUID@127.0.0.1:PORT?type=ws&path=/vless&host=peer.test
  out.push_back({"VlessWs",
                 [](const Peers& p, const std::string& c) {
                   Json j = vless(p.vless_ws, c);
                   j["transport"] = {{"type", "ws"}, {"path", "/vless"}, {"headers", {{"Host", "peer.test"}}}};
                   return j;
                 },
                 uuid, kWrongUuid});
  return out;
}

void PrintTo(const Line& line, std::ostream* out) { *out << line.name; }

class LineTest : public ::testing::TestWithParam<Line> {
 protected:
  asio::io_context io_;
  std::unique_ptr<net::Dialer> dialer_ = net::make_dialer(io_.get_executor(), nullptr, false);
  std::unique_ptr<Outbound> make(const std::string& credential) {
    return outbound::make_outbound(outbound_options(GetParam().json(peers(), credential)), *dialer_);
  }
};

TEST_P(LineTest, CarriesTcpBothWays) {
  std::unique_ptr<Outbound> out = make(GetParam().credential);
  testing::run(io_, tcp_round_trip(*out, 600 * 1024));
}

TEST_P(LineTest, CarriesUdp) {
  std::unique_ptr<Outbound> out = make(GetParam().credential);
  testing::run(io_, udp_round_trip(*out));
}

TEST_P(LineTest, WrongCredentialFailsTheConnectionOnly) {
  std::unique_ptr<Outbound> wrong = make(GetParam().wrong_credential);
  testing::run(io_, refused(*wrong), std::chrono::seconds(30));
  // The same outbound object type keeps working for the right credential afterwards.
  std::unique_ptr<Outbound> right = make(GetParam().credential);
  testing::run(io_, tcp_round_trip(*right, 1024));
}

INSTANTIATE_TEST_SUITE_P(Lines, LineTest, ::testing::ValuesIn(lines()),
                         [](const ::testing::TestParamInfo<Line>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace pellix::core::peers

namespace pellix::core::peers {
namespace {

// Shadowsocks lines with a SIP003 plugin, as the parser writes them from a Clash entry
// (`plugin: obfs` / `plugin: v2ray-plugin`) or an ss:// link's `plugin` parameter.
Json ss_line(std::uint16_t port, const std::string& plugin, const std::string& options) {
  Json j = {{"type", "shadowsocks"},       {"tag", "proxy"},       {"server", "127.0.0.1"}, {"server_port", port},
            {"method", peers().ss_method}, {"password", kPassword}};
  if (!plugin.empty()) j["plugin"] = plugin;
  if (!options.empty()) j["plugin_opts"] = options;
  return j;
}

class PluginTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  std::unique_ptr<net::Dialer> dialer_ = net::make_dialer(io_.get_executor(), nullptr, false);
  std::unique_ptr<Outbound> make(const Json& line) { return outbound::make_outbound(outbound_options(line), *dialer_); }
};

struct PluginLine {
  const char* name;
  std::function<Json()> line;
};

TEST_F(PluginTest, EachPluginCarriesTcpAndUdpGoesToTheServer) {
  const std::vector<PluginLine> lines = {
      {"obfs-local, http mode",
       [] { return ss_line(peers().ss_obfs, "obfs-local", "obfs=http;obfs-host=www.example.com"); }},
      {"v2ray-plugin, websocket", [] { return ss_line(peers().ss_v2ray_plugin, "v2ray-plugin", "path=/ss"); }},
  };
  for (const PluginLine& l : lines) {
    SCOPED_TRACE(l.name);
    std::unique_ptr<Outbound> out = make(l.line());
    testing::run(io_, tcp_round_trip(*out, 300 * 1024));
    testing::run(io_, udp_round_trip(*out));
  }
}

// The core's own resolver as the plugin's server name meets it: names only it knows (the
// system's resolver knows none of them), each lookup counted.
class LabResolver : public NameResolver {
 public:
  awaitable<std::vector<asio::ip::address>> lookup(std::string_view name) override {
    ++lookups;
    if (name == kServerName) co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
    throw CoreError("dns: no address for " + std::string(name) + ": rcode 3");
  }
  static constexpr std::string_view kServerName = "ss.peers.invalid";
  int lookups = 0;
};

// Lines whose server is a name that only the core's resolver knows.
class PluginByNameTest : public ::testing::Test {
 protected:
  Json by_name(Json line, std::string_view name = LabResolver::kServerName) {
    line["server"] = name;
    return line;
  }
  std::unique_ptr<Outbound> make(const Json& line) { return outbound::make_outbound(outbound_options(line), *dialer_); }

  asio::io_context io_;
  LabResolver resolver_;
  std::unique_ptr<net::Dialer> dialer_ = net::make_dialer(io_.get_executor(), &resolver_, false);
};

TEST_F(PluginByNameTest, EachPluginReachesAServerNamedForTheCoresResolverOnly) {
  const std::vector<PluginLine> lines = {
      {"obfs-local, http mode", [] { return ss_line(peers().ss_obfs, "obfs-local", "obfs=http"); }},
      {"v2ray-plugin, websocket", [] { return ss_line(peers().ss_v2ray_plugin, "v2ray-plugin", "path=/ss"); }},
  };
  for (const PluginLine& l : lines) {
    SCOPED_TRACE(l.name);
    std::unique_ptr<Outbound> out = make(by_name(l.line()));
    testing::run(io_, tcp_round_trip(*out, 64 * 1024));
    // The router sends the plugin's own flows to the address it was handed out directly.
    const std::vector<Destination> servers = out->helper_servers();
    const std::uint16_t port = l.line().at("server_port").get<std::uint16_t>();
    EXPECT_NE(
        std::find(servers.begin(), servers.end(), Destination::from_address(asio::ip::make_address("127.0.0.1"), port)),
        servers.end());
  }
}

bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // A zombie is dead too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

awaitable<void> expect_connect_fails(Outbound& out, std::string needle) {
  const Destination echo = Destination::from_address(asio::ip::make_address("127.0.0.1"), peers().echo->tcp_port());
  try {
    std::unique_ptr<Stream> s = co_await out.connect(echo);
    ADD_FAILURE() << "connected";
  } catch (const CoreError& e) {
    EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
  }
}

TEST_F(PluginTest, AMissingPluginFailsTheConnectionAtOnce) {
  // An empty PATH folder: the plugin is not installed.
  const std::filesystem::path empty = peers().dir / "empty-bin";
  std::filesystem::create_directories(empty);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", empty.c_str(), 1);
  std::unique_ptr<Outbound> out = make(ss_line(peers().ss_obfs, "obfs-local", "obfs=http"));
  testing::run(io_, expect_connect_fails(*out, "shadowsocks plugin \"obfs-local\" is not installed"),
               std::chrono::seconds(5));
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(PluginTest, APluginThatEndsAtStartFailsTheConnection) {
  // A script named like the plugin that exits at once.
  const std::filesystem::path bin = peers().dir / "failing-bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "obfs-local");
    script << "#!/bin/sh\necho 'bad options' >&2\nexit 3\n";
  }
  std::filesystem::permissions(bin / "obfs-local", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", bin.c_str(), 1);
  std::unique_ptr<Outbound> out = make(ss_line(peers().ss_obfs, "obfs-local", "obfs=http"));
  testing::run(io_, expect_connect_fails(*out, "ended at start"), std::chrono::seconds(10));
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(PluginTest, APluginThatDiesIsStartedAgainAndStopsWithItsOutbound) {
  outbound::Sip003Plugin plugin("obfs-local", "obfs=http",
                                Destination::from_address(asio::ip::make_address("127.0.0.1"), peers().ss_obfs),
                                *dialer_);
  testing::run(io_, [&]() -> awaitable<void> { (void)co_await plugin.connect(); }());
  const pid_t first = plugin.pid();
  ASSERT_TRUE(alive(first));
  ::kill(first, SIGKILL);
  ASSERT_TRUE(gone_within(first, std::chrono::seconds(5)));
  testing::run(io_, [&]() -> awaitable<void> { (void)co_await plugin.connect(); }());
  const pid_t second = plugin.pid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(alive(second));
  pid_t stopped = 0;
  {
    outbound::Sip003Plugin other("obfs-local", "obfs=http",
                                 Destination::from_address(asio::ip::make_address("127.0.0.1"), peers().ss_obfs),
                                 *dialer_);
    testing::run(io_, [&]() -> awaitable<void> { (void)co_await other.connect(); }());
    stopped = other.pid();
    ASSERT_TRUE(alive(stopped));
  }
  EXPECT_FALSE(alive(stopped)) << "the plugin outlived its outbound";
}

TEST_F(PluginByNameTest, AServerNameThatDoesNotResolveFailsTheConnectionSayingSo) {
  std::unique_ptr<Outbound> out =
      make(by_name(ss_line(peers().ss_obfs, "obfs-local", "obfs=http"), "gone.peers.invalid"));
  testing::run(io_,
               expect_connect_fails(*out,
                                    "shadowsocks plugin \"obfs-local\": cannot resolve its server "
                                    "gone.peers.invalid: dns: no address for gone.peers.invalid"),
               std::chrono::seconds(10));
}

TEST_F(PluginByNameTest, APluginStartedAgainGetsItsServerResolvedAgain) {
  outbound::Sip003Plugin plugin("obfs-local", "obfs=http",
                                Destination::from_name(std::string(LabResolver::kServerName), peers().ss_obfs),
                                *dialer_);
  testing::run(io_, [&]() -> awaitable<void> { (void)co_await plugin.connect(); }());
  EXPECT_EQ(resolver_.lookups, 1);
  testing::run(io_, [&]() -> awaitable<void> { (void)co_await plugin.connect(); }());
  EXPECT_EQ(resolver_.lookups, 1) << "a running plugin is not started again";
  const pid_t first = plugin.pid();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(gone_within(first, std::chrono::seconds(5)));
  testing::run(io_, [&]() -> awaitable<void> { (void)co_await plugin.connect(); }());
  EXPECT_NE(plugin.pid(), first);
  EXPECT_EQ(resolver_.lookups, 2);
}

// Run as a child program by the next test: starts a plugin, tells its process id, waits to be
// killed.
TEST(PluginChild, DISABLED_HoldsAPlugin) {
  const char* report = std::getenv("PELLIX_PEERS_PLUGIN_CHILD");
  if (report == nullptr) GTEST_SKIP() << "only as the child of PluginTest.APluginDiesWithAKilledCore";
  asio::io_context io;
  std::unique_ptr<net::Dialer> dialer = net::make_dialer(io.get_executor(), nullptr, false);
  outbound::Sip003Plugin plugin("obfs-local", "obfs=http",
                                Destination::from_address(asio::ip::make_address("127.0.0.1"), 9), *dialer);
  testing::run(io, [&]() -> awaitable<void> {
    try {
      (void)co_await plugin.connect();
    } catch (const std::exception&) {
      // obfs-local listens before it reaches its server; the connection itself may fail.
    }
  }());
  { std::ofstream(report) << plugin.pid() << "\n"; }
  for (;;) ::pause();
}

TEST_F(PluginTest, APluginDiesWithAKilledCore) {
  const std::filesystem::path report = peers().dir / "child-plugin.pid";
  std::filesystem::remove(report);
  Process child(
      {"/proc/self/exe", "--gtest_filter=PluginChild.DISABLED_HoldsAPlugin", "--gtest_also_run_disabled_tests"},
      peers().dir / "child.log", {"PELLIX_PEERS_PLUGIN_CHILD=" + report.string()});
  pid_t plugin = 0;
  for (int i = 0; i < 250 && plugin == 0; ++i) {
    std::ifstream in(report);
    if (!(in >> plugin)) plugin = 0;
    if (plugin == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(plugin, 0) << "the child did not start its plugin";
  ASSERT_TRUE(alive(plugin));
  ::kill(child.pid(), SIGKILL);
  EXPECT_TRUE(gone_within(plugin, std::chrono::seconds(5))) << "the plugin outlived the killed core";
}

}  // namespace
}  // namespace pellix::core::peers
