// The core program itself (`pellix-core run`) with each line kind, reached through its mixed
// inbound as the line test's probe is: the outbound factory, the check of the configuration and
// the relay are the real ones. A second outbound with a wrong credential is routed to by a rule,
// so a refused connection and a working one share one running core.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "peer_fixture.h"

namespace pellix::core::peers {
namespace {

using Json = nlohmann::json;

// Registered for the whole program, so every parameterised case shares the servers that peers()
// starts; stop_peers() runs once, after the last case.
class PeersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { peers(); }
  void TearDown() override { stop_peers(); }
};
// The environment is owned by googletest once added; the pointer is kept only so that registration
// happens during static initialisation.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

// A SOCKS5 CONNECT through the core to `host`:`port`; the socket, or -1.
int socks_connect(std::uint16_t proxy, const char* host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A six-second receive timeout bounds every read below, so a core that never answers makes the
  // handshake fail instead of hanging the test.
  timeval limit{6, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(proxy);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Greeting: version 5, one method offered, method 0 (no authentication). The two-byte reply is
  // read, but the method it picks is not checked.
  unsigned char hello[] = {5, 1, 0};
  unsigned char answer[10];
  in_addr target{};
  ::inet_pton(AF_INET, host, &target);
  // CONNECT: version 5, command 1, reserved 0, address type 1 (IPv4), then four address bytes and
  // the port high byte first; for port 8080, bytes 8 and 9 are 0x1F and 0x90.
  unsigned char request[10] = {5, 1, 0, 1};
  std::memcpy(request + 4, &target, 4);
  request[8] = static_cast<unsigned char>(port >> 8);
  request[9] = static_cast<unsigned char>(port & 0xFF);
  // The reply is assumed to carry an IPv4 bound address, so it is read as exactly ten bytes with
  // MSG_WAITALL; its second byte is the reply code, and any nonzero code counts as refusal.
  if (::write(fd, hello, 3) != 3 || ::read(fd, answer, 2) != 2 || ::write(fd, request, 10) != 10 ||
      ::recv(fd, answer, 10, MSG_WAITALL) != 10 || answer[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `data` and reads as many bytes back; what came back.
std::string echo_through(int fd, const std::string& data) {
  std::string back;
  // Writing runs on its own thread so that a payload larger than the socket buffers cannot stall
  // against the echo filling the other direction.
  std::thread writer([&] {
    for (std::size_t at = 0; at < data.size();) {
      const ssize_t n = ::write(fd, data.data() + at, std::min<std::size_t>(16384, data.size() - at));
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
  char buffer[16384];
  // Stops once as many bytes as were sent have come back, or at end of stream, error, or the
  // receive timeout from socks_connect.
  while (back.size() < data.size()) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    back.append(buffer, static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  return back;
}

// One case per kind of line: name is both the case name and the stem of its files, line builds the
// outbound from a credential, and credential and wrong are the accepted and refused values.
struct CoreLine {
  std::string name;
  std::function<Json(const std::string& credential)> line;
  std::string credential, wrong;
  std::string secret;  // what the log must never show
};

// The server name is one the test certificate covers; the root that signs it reaches the core
// through SSL_CERT_FILE, set by peers().
Json with_tls(Json j) {
  j["tls"] = {{"enabled", true}, {"server_name", kServerName}};
  return j;
}

// Each builder reads its port from peers() when called, so the peers must already be running when
// a case builds its configuration.
std::vector<CoreLine> core_lines() {
  const std::string uuid(kUuid), password(kPassword);
  const std::string wrong_uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  return {
      {"Trojan",
       [](const std::string& c) {
         return with_tls(
             {{"type", "trojan"}, {"server", "127.0.0.1"}, {"server_port", peers().trojan}, {"password", c}});
       },
       password, "wrong password", password},
      {"VmessWsTls",
       [](const std::string& c) {
         Json j = with_tls({{"type", "vmess"},
                            {"server", "127.0.0.1"},
                            {"server_port", peers().vmess_wss},
                            {"uuid", c},
                            {"security", "auto"},
                            {"alter_id", 0}});
         j["transport"] = {{"type", "ws"}, {"path", "/wss"}, {"headers", {{"Host", "peer.test"}}}};
         return j;
       },
       uuid, wrong_uuid, uuid},
      {"VmessH2",
       [](const std::string& c) {
         Json j = with_tls({{"type", "vmess"},
                            {"server", "127.0.0.1"},
                            {"server_port", peers().vmess_h2},
                            {"uuid", c},
                            {"security", "chacha20-poly1305"},
                            {"alter_id", 0}});
         j["transport"] = {{"type", "http"}, {"path", "/h2"}, {"host", Json::array({"h2.test"})}};
         return j;
       },
       uuid, wrong_uuid, uuid},
      {"VlessTcpTls",
       [](const std::string& c) {
         return with_tls({{"type", "vless"}, {"server", "127.0.0.1"}, {"server_port", peers().vless_tls}, {"uuid", c}});
       },
       uuid, wrong_uuid, uuid},
      {"ShadowsocksObfs",
       [](const std::string& c) {
         return Json{{"type", "shadowsocks"},
                     {"server", "127.0.0.1"},
                     {"server_port", peers().ss_obfs},
                     {"method", peers().ss_method},
                     {"password", c},
                     {"plugin", "obfs-local"},
                     {"plugin_opts", "obfs=http;obfs-host=www.example.com"}};
       },
       password, "wrong password", password},
      {"ShadowsocksV2rayPlugin",
       [](const std::string& c) {
         return Json{{"type", "shadowsocks"},       {"server", "127.0.0.1"}, {"server_port", peers().ss_v2ray_plugin},
                     {"method", peers().ss_method}, {"password", c},         {"plugin", "v2ray-plugin"},
                     {"plugin_opts", "path=/ss"}};
       },
       password, "wrong password", password},
  };
}

class CoreRunTest : public ::testing::TestWithParam<CoreLine> {};

TEST_P(CoreRunTest, CarriesTheLineAndSurvivesAWrongCredential) {
  const CoreLine& l = GetParam();
  // The same builder makes both outbounds, so they differ only in credential and tag; a failure
  // through "bad" can come only from the credential.
  Json proxy = l.line(l.credential);
  proxy["tag"] = "proxy";
  Json bad = l.line(l.wrong);
  bad["tag"] = "bad";
  std::uint16_t mixed = 0;
  const auto config_on = [&](std::uint16_t port) {
    return Json{
        {"log", {{"level", "debug"}}},
        {"inbounds",
         Json::array({{{"type", "mixed"}, {"tag", "probe-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}})},
        {"outbounds", Json::array({proxy, bad, {{"type", "direct"}, {"tag", "direct"}}})},
        {"route",
         {{"rules", Json::array({{{"ip_cidr", Json::array({"127.0.0.2/32"})}, {"outbound", "bad"}}})},
          {"final", "proxy"}}}};
  };
  const std::filesystem::path file = peers().dir / ("core-" + l.name + ".json");
  const std::filesystem::path log = peers().dir / ("core-" + l.name + ".log");
  std::unique_ptr<Process> core;
  // A port picked as free may be taken by another test program before the core binds it: then
  // the core ends, and the port is tried again with another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The port is free when picked but held by nothing until the core binds it.
    mixed = free_port();
    { std::ofstream(file) << config_on(mixed).dump(2); }
    // The core's output is appended to the log that the end of the case searches.
    core = std::make_unique<Process>(std::vector<std::string>{PELLIX_CORE_BINARY, "run", "-c", file.string()}, log);
    // An answer on the port is not enough: another program could be listening there, so the
    // listener must belong to a descendant of this process.
    if (wait_for_port(mixed) && listened_on_by_this_program(mixed)) break;
    // Resetting stops the failed core (SIGTERM, then SIGKILL) before the next attempt.
    core.reset();
  }
  // After three failed attempts the pointer is null.
  ASSERT_TRUE(core) << "the core did not start; see " << log;

  // The wrong credential: nothing comes back, the connection ends (or the test gives up).
  const int refused = socks_connect(mixed, "127.0.0.2", peers().echo->tcp_port());
  // A negative socket means the core refused the SOCKS5 request itself, which passes as well.
  if (refused >= 0) {
    // The core may accept the stream before the server rejects the credential, so sending can
    // succeed; what counts is that no echo comes back.
    const std::string back = echo_through(refused, "hello");
    EXPECT_EQ(back, "") << "the target answered through a wrong credential";
    ::close(refused);
  }
  // The right one, on the same core.
  std::string data(256 * 1024, '\0');
  // Each byte is i*7 + i/251 kept to its low eight bits, so the pattern does not repeat every 256
  // bytes and moved or lost chunks show: i = 251 gives 1757 + 1 = 1758, stored as 222.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  const int fd = socks_connect(mixed, "127.0.0.1", peers().echo->tcp_port());
  ASSERT_GE(fd, 0) << "the core refused the SOCKS5 connection; see " << log;
  const std::string back = echo_through(fd, data);
  ::close(fd);
  // Compared with == so that a mismatch prints only the two sizes, not 256 KiB of data.
  EXPECT_TRUE(back == data) << back.size() << " of " << data.size() << " bytes came back";
  EXPECT_TRUE(core->running()) << "the core ended; see " << log;
  // The core is stopped before its log is read, so the log holds everything it wrote.
  core.reset();

  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // For every line the secret equals the accepted credential.
  EXPECT_EQ(text.str().find(l.secret), std::string::npos) << "the log shows the line's secret";
  // At debug level the log must name the proxy outbound; the whole log is printed when it does
  // not.
  EXPECT_NE(text.str().find("outbound proxy"), std::string::npos) << text.str();
}

// googletest prints parameters through PrintTo; printing only the name keeps the std::function
// member out of the output.
void PrintTo(const CoreLine& line, std::ostream* out) { *out << line.name; }

// Case names come from each line's name, such as
// Lines/CoreRunTest.CarriesTheLineAndSurvivesAWrongCredential/Trojan, so names may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, CoreRunTest, ::testing::ValuesIn(core_lines()),
                         [](const ::testing::TestParamInfo<CoreLine>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace pellix::core::peers
