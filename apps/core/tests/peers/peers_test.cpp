// The TLS-family outbounds against Debian's servers on loopback, each line written the way the
// page's parser writes it from a share link or a Clash entry.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include "common/testing.h"
#include "config/config.h"
#include "net/dialer.h"
#include "outbound/tls_family.h"
#include "peer_fixture.h"

namespace pellix::core::peers {
namespace {

using Json = nlohmann::json;

class PeersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { peers(); }
  void TearDown() override { stop_peers(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

config::Outbound outbound_options(const Json& json) {
  config::Outbound o;
  o.tag = json.at("tag").get<std::string>();
  o.type = json.at("type").get<std::string>();
  o.server = json.at("server").get<std::string>();
  o.server_port = json.at("server_port").get<std::uint16_t>();
  o.json = json;
  return o;
}

std::string random_text(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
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
  asio::co_spawn(
      executor,
      [&]() -> awaitable<void> {
        for (std::size_t at = 0; at < sent.size(); at += 8192) {
          co_await stream->write(asio::buffer(sent.data() + at, std::min<std::size_t>(8192, sent.size() - at)));
        }
      },
      [&](std::exception_ptr e) {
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

awaitable<void> udp_round_trip(Outbound& outbound) {
  const Destination echo = Destination::from_address(asio::ip::make_address("127.0.0.1"), peers().echo->udp_port());
  std::unique_ptr<PacketConn> conn = co_await outbound.listen_packet(echo);
  for (int i = 0; i < 3; ++i) {
    const std::string payload = "datagram " + std::to_string(i) + " " + random_text(100 + i * 700);
    co_await conn->send_to(asio::buffer(payload), echo);
    char buffer[4096];
    const auto [n, from] = co_await conn->receive_from(asio::buffer(buffer));
    EXPECT_EQ(std::string(buffer, n), payload);
    EXPECT_EQ(from, echo);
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
  return {{"type", "vmess"}, {"tag", "proxy"},        {"server", "127.0.0.1"}, {"server_port", port},
          {"uuid", uuid},    {"security", security}, {"alter_id", 0}};
}

Json vless(std::uint16_t port, const std::string& uuid) {
  return {{"type", "vless"}, {"tag", "proxy"}, {"server", "127.0.0.1"}, {"server_port", port}, {"uuid", uuid}};
}

Json trojan(std::uint16_t port, const std::string& password) {
  return {{"type", "trojan"},       {"tag", "proxy"},
          {"server", "127.0.0.1"},  {"server_port", port},
          {"password", password},   {"tls", tls(kServerName)}};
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
    return outbound::make_tls_family_outbound(outbound_options(GetParam().json(peers(), credential)), *dialer_);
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
