#include "outbound/outbound.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/timeout.h"
#include "outbound/shadowsocks.h"
#include "outbound/sip003.h"
#include "outbound/socks_address.h"
#include "testing/testing.h"

namespace pellix::core::outbound {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(ShadowsocksCrypto, HkdfSha1MatchesTheRfcVector) {
  // RFC 5869, test case 4 (SHA-1).
  const std::string okm = hkdf_sha1(unhex("0b0b0b0b0b0b0b0b0b0b0b"), unhex("000102030405060708090a0b0c"),
                                    unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(hex(okm), "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");
}

TEST(ShadowsocksCrypto, MasterKeyIsOpenSslsBytesToKeyWithMd5) {
  for (const char* password : {"", "barfoo!", "a much longer password than one digest is wide"}) {
    for (std::size_t size : {16u, 32u}) {
      unsigned char key[32], iv[16];
      const EVP_CIPHER* cipher = size == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
      EVP_BytesToKey(cipher, EVP_md5(), nullptr, reinterpret_cast<const unsigned char*>(password),
                     static_cast<int>(std::strlen(password)), 1, key, iv);
      EXPECT_EQ(derive_key(password, size), std::string(reinterpret_cast<char*>(key), size)) << password;
    }
  }
}

TEST(ShadowsocksCrypto, PacketsRoundTripAndTamperingIsCaught) {
  for (Cipher cipher : {Cipher::aes_128_gcm, Cipher::aes_256_gcm, Cipher::chacha20_ietf_poly1305}) {
    const std::string key = derive_key("k", key_size(cipher));
    const Destination to = Destination::from_name("example.com", 53);
    std::string packet = seal_packet(cipher, key, to, "query");
    EXPECT_EQ(packet.size(), key_size(cipher) + 1 + 1 + 11 + 2 + 5 + kTagSize);
    auto opened = open_packet(cipher, key, packet);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->from, to);
    EXPECT_EQ(opened->payload, "query");
    EXPECT_FALSE(open_packet(cipher, derive_key("other", key_size(cipher)), packet));
    packet[packet.size() - 20] ^= 1;
    EXPECT_FALSE(open_packet(cipher, key, packet));
    EXPECT_FALSE(open_packet(cipher, key, packet.substr(0, 10)));
  }
}

TEST(SocksAddress, ReadsWhatItWrites) {
  for (const Destination& d :
       {Destination::from_name("a.example", 443), Destination::from_address(make_address("192.0.2.1"), 80),
        Destination::from_address(make_address("2001:db8::5"), 65535)}) {
    std::string bytes;
    put_socks_address(bytes, d);
    EXPECT_FALSE(parse_socks_address(bytes.substr(0, bytes.size() - 1)));
    auto parsed = parse_socks_address(bytes + "rest");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->destination, d);
    EXPECT_EQ(parsed->size, bytes.size());
  }
  EXPECT_THROW(parse_socks_address(std::string("\x07\x00\x00", 3)), CoreError);
  EXPECT_THROW(parse_socks_address(std::string("\x03\x00\x00\x50", 4)), CoreError);
}

// The address off a handshake as a SOCKS5 request or reply carries it: whole, with what follows
// left unread; an unknown type stops after its byte; an empty name or a stream that ends inside
// the address is refused.
TEST(SocksAddress, ReadsOneAddressOffAHandshake) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<Destination> address;  // nullopt: an unknown type
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"IPv4", std::string("\x01\xc0\x00\x02\x01\x00\x50", 7) + "after",
       Destination::from_address(make_address("192.0.2.1"), 80), "after"},
      {"IPv6", std::string("\x04\x20\x01\x0d\xb8", 5) + std::string(11, '\0') + "\x05\xff\xff",
       Destination::from_address(make_address("2001:db8::5"), 65535), ""},
      {"a name", std::string("\x03\x09", 2) + "a.example" + std::string("\x01\xbb", 2) + "GET",
       Destination::from_name("a.example", 443), "GET"},
      {"the longest name", std::string("\x03\xff", 2) + std::string(255, 'n') + std::string("\x00\x35", 2),
       Destination::from_name(std::string(255, 'n'), 53), ""},
      {"an unknown type", std::string("\x07\x01\x02", 3), std::nullopt, std::string("\x01\x02", 2)},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    testing::run(io, [&]() -> awaitable<void> {
      testing::ScriptedStream stream(c.bytes);
      HandshakeReader reader(stream, "socks");
      const std::optional<Destination> got = co_await read_socks_address(reader);
      EXPECT_EQ(got, c.address) << c.what;
      EXPECT_EQ(reader.rest(), c.rest) << c.what;
    }());
  }
  for (const std::string& refused : {std::string("\x03\x00\x00\x50", 4), std::string("\x03\x09a.exam", 8),
                                     std::string("\x01\xc0\x00\x02", 4), std::string()}) {
    asio::io_context io;
    testing::run(io, [&]() -> awaitable<void> {
      testing::ScriptedStream stream(refused);
      HandshakeReader reader(stream, "socks");
      bool thrown = false;
      try {
        co_await read_socks_address(reader);
      } catch (const CoreError&) {
        thrown = true;
      }
      EXPECT_TRUE(thrown) << refused.size();
    }());
  }
}

// An HTTP/1 head off a handshake: the bytes behind it stay for the stream, a head that does not
// end within its limit is refused by name, and one that is no HTTP/1 head is told as such.
TEST(HandshakeReader, ReadsAnHttpHeadAndKeepsWhatFollows) {
  asio::io_context io;
  testing::run(io, []() -> awaitable<void> {
    {
      testing::ScriptedStream stream("HTTP/1.1 200 Connection established\r\nVia: p\r\n\r\nearly");
      HandshakeReader reader(stream, "http");
      auto head = co_await reader.http_head(transport::HttpHeadKind::response);
      EXPECT_TRUE(head && head->status == 200);
      EXPECT_EQ(reader.rest(), "early");
    }
    {
      testing::ScriptedStream stream("HTTP/1.1 200 OK\r\nX: " + std::string(100, 'a') + "\r\n\r\n");
      HandshakeReader reader(stream, "http");
      std::string error;
      try {
        co_await reader.http_head(transport::HttpHeadKind::response, 64);
      } catch (const CoreError& e) {
        error = e.what();
      }
      EXPECT_EQ(error, "http: header block too long");
    }
    {
      testing::ScriptedStream stream("SSH-2.0-OpenSSH_9.2\r\n\r\n");
      HandshakeReader reader(stream, "http");
      auto head = co_await reader.http_head(transport::HttpHeadKind::response);
      EXPECT_FALSE(head);
    }
  }());
}

// Echo servers on loopback, TCP and UDP, for the outbounds' far end.
struct Echo {
  explicit Echo(Executor ex) : tcp(ex, {make_address("127.0.0.1"), 0}), udp(ex, {make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ex, serve_tcp(), asio::detached);
    asio::co_spawn(ex, serve_udp(), asio::detached);
  }
  Destination tcp_destination() const {
    return Destination::from_address(make_address("127.0.0.1"), tcp.local_endpoint().port());
  }
  Destination udp_destination() const {
    return Destination::from_address(make_address("127.0.0.1"), udp.local_endpoint().port());
  }

  awaitable<void> serve_tcp() {
    for (;;) {
      auto socket = std::make_shared<asio::ip::tcp::socket>(co_await tcp.async_accept(use_awaitable));
      asio::co_spawn(
          tcp.get_executor(),
          [socket]() -> awaitable<void> {
            char buffer[8192];
            boost::system::error_code ec;
            for (;;) {
              const std::size_t n =
                  co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
              if (ec) break;
              co_await asio::async_write(*socket, asio::buffer(buffer, n), asio::redirect_error(use_awaitable, ec));
            }
            socket->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
          },
          asio::detached);
    }
  }
  awaitable<void> serve_udp() {
    char buffer[2048];
    for (;;) {
      asio::ip::udp::endpoint from;
      const std::size_t n = co_await udp.async_receive_from(asio::buffer(buffer), from, use_awaitable);
      co_await udp.async_send_to(asio::buffer(buffer, n), from, use_awaitable);
    }
  }

  asio::ip::tcp::acceptor tcp;
  asio::ip::udp::socket udp;
};

config::CarrierOptions to_server(Destination server) { return config::CarrierOptions{.server = std::move(server)}; }

config::CarrierOptions to_loopback(std::uint16_t port) {
  return to_server(Destination::from_address(make_address("127.0.0.1"), port));
}

TEST(ShadowsocksOutbound, NamesItsServerAsAHelpersOnlyWithAPlugin) {
  asio::io_context io;
  auto dialer = net::make_dialer(io.get_executor(), nullptr, false);
  config::ShadowsocksOptions options{.carrier = to_server(Destination::from_name("ss.example.net", 8388)),
                                     .cipher = Cipher::aes_128_gcm,
                                     .password = "p"};
  EXPECT_TRUE(make_shadowsocks_outbound("proxy", options, *dialer)->helper_servers().empty());
  options.carrier.plugin = config::Sip003{.plugin = "obfs-local", .options = "obfs=http;obfs-host=www.example.com"};
  const std::vector<Destination> servers = make_shadowsocks_outbound("proxy", options, *dialer)->helper_servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0], Destination::from_name("ss.example.net", 8388));
}

// A plugin that dials its server by address must still ask for and verify the server's name:
// v2ray-plugin takes that name from "host" (without it, a fixed name of its own).
TEST(Sip003Options, AV2rayPluginWithTlsKeepsTheServerNameWhenItDialsTheAddress) {
  struct Case {
    const char* plugin;
    const char* options;
    const char* expected;
  };
  const Case cases[] = {
      {"v2ray-plugin", "tls", "tls;host=ss.example.net"},
      {"v2ray-plugin", "tls;path=/ss", "tls;path=/ss;host=ss.example.net"},
      {"v2ray-plugin", "mode=websocket;tls;path=/a\\;b", "mode=websocket;tls;path=/a\\;b;host=ss.example.net"},
      // The name the user gave for the certificate stays the one asked for.
      {"v2ray-plugin", "tls;host=cdn.example.org", "tls;host=cdn.example.org"},
      {"v2ray-plugin", "host=cdn.example.org;tls;path=/ss", "host=cdn.example.org;tls;path=/ss"},
      // No TLS: the Host header is the plugin's own default either way.
      {"v2ray-plugin", "path=/ss", "path=/ss"},
      {"v2ray-plugin", "", ""},
      // An escaped ";tls" inside a value is not the flag, nor is "tls=...".
      {"v2ray-plugin", "path=/x\\;tls", "path=/x\\;tls"},
      {"v2ray-plugin", "tls=1", "tls=1"},
      // obfs-local names its host in obfs-host, never after the server it dials.
      {"obfs-local", "obfs=tls", "obfs=tls"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sip003_options_for_address(c.plugin, c.options, "ss.example.net"), c.expected)
        << c.plugin << " " << c.options;
  }
}

// Sends `payload` through the stream and reads as many bytes back (or `expect` bytes).
awaitable<std::string> echo_through(Stream& stream, const std::string& payload, std::size_t expect = 0,
                                    std::size_t read_size = 16384) {
  co_await stream.write(asio::buffer(payload));
  std::string back;
  char buffer[16384];
  if (expect == 0) expect = payload.size();
  while (back.size() < expect) {
    const std::size_t n = co_await stream.read_some(asio::buffer(buffer, read_size));
    if (n == 0) break;
    back.append(buffer, n);
  }
  co_return back;
}

awaitable<std::string> echo_datagram(PacketConn& conn, const Destination& to, const std::string& payload,
                                     Destination* from = nullptr) {
  co_await conn.send_to(asio::buffer(payload), to);
  char buffer[2048];
  auto [n, sender] = co_await conn.receive_from(asio::buffer(buffer));
  if (from != nullptr) *from = sender;
  co_return std::string(buffer, n);
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// The server's side of a session: hands out the scripted bytes, as much as a read asks for.
using ServerBytes = testing::ScriptedStream;

// A salt and the chunks of `sizes` sealed as a server would, payload bytes from pattern().
std::string server_session(Cipher cipher, const std::string& key, const std::vector<std::size_t>& sizes,
                           std::string* plain) {
  std::string out(key_size(cipher), 's');
  Aead sender(cipher, hkdf_sha1(key, out, "ss-subkey", key.size()));
  for (std::size_t size : sizes) {
    const std::string payload = pattern(plain->size() + size).substr(plain->size());
    const char length[2] = {static_cast<char>(size >> 8), static_cast<char>(size & 0xFF)};
    sender.seal(std::string_view(length, 2), out);
    sender.seal(payload, out);
    *plain += payload;
  }
  return out;
}

TEST(ShadowsocksStream, OneReadHandsOverEveryChunkAlreadyReadThatFits) {
  // The relay's buffer holds four full chunks; a read waits for one chunk only, then adds every
  // further chunk already read in whole while a full one still fits.
  constexpr std::size_t kRelay = 4 * kMaxChunk;
  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;
    std::size_t read_size;
    std::vector<std::size_t> reads;  // the sizes the reads hand over, up to the end
  };
  const std::vector<Case> cases = {
      {"four full chunks in one read", {kMaxChunk, kMaxChunk, kMaxChunk, kMaxChunk, 7}, kRelay, {4 * kMaxChunk, 7}},
      {"a small chunk leaves too little room for a further full one",
       {kMaxChunk, kMaxChunk, 100, kMaxChunk, kMaxChunk, 5},
       kRelay,
       {3 * kMaxChunk + 100, kMaxChunk + 5}},
      {"reads smaller than a chunk take it in pieces", {300, 20}, 128, {128, 128, 44, 20}},
      {"one chunk's room: one chunk a read", {kMaxChunk, 10, 10}, kMaxChunk, {kMaxChunk, 10, 10}},
  };
  for (const Case& c : cases) {
    for (Cipher cipher : {Cipher::aes_128_gcm, Cipher::chacha20_ietf_poly1305}) {
      const std::string key = derive_key("k", key_size(cipher));
      std::string plain;
      auto stream =
          make_shadowsocks_stream(std::make_unique<ServerBytes>(server_session(cipher, key, c.chunks, &plain)), cipher,
                                  key, Destination::from_name("example.com", 80));
      std::vector<std::size_t> reads;
      std::string got;
      asio::io_context io;
      testing::run(io, [&]() -> awaitable<void> {
        std::vector<char> buffer(c.read_size);
        for (;;) {
          const std::size_t n = co_await stream->read_some(asio::buffer(buffer));
          if (n == 0) break;
          reads.push_back(n);
          got.append(buffer.data(), n);
        }
      }());
      EXPECT_EQ(reads, c.reads) << c.name;
      EXPECT_EQ(got, plain) << c.name;
    }
  }
}

TEST(ShadowsocksStream, AChunkThatDoesNotAuthenticateOrEndsEarlyFailsTheRead) {
  const Cipher cipher = Cipher::aes_256_gcm;
  const std::string key = derive_key("k", key_size(cipher));
  std::string plain;
  const std::string good = server_session(cipher, key, {1000, 2000, 3000}, &plain);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string tampered = good;
  tampered[tampered.size() - 100] ^= 1;  // inside the last payload, read with the others at once
  std::string bad_length = good;
  bad_length[key_size(cipher) + 2 + kTagSize + 1000 + kTagSize] ^= 1;  // the second length
  const std::vector<Case> cases = {
      {"a payload altered", tampered},
      {"a length altered", bad_length},
      {"the stream ends inside a chunk", good.substr(0, good.size() - 1)},
  };
  for (const Case& c : cases) {
    auto stream = make_shadowsocks_stream(std::make_unique<ServerBytes>(c.bytes), cipher, key,
                                          Destination::from_name("example.com", 80));
    std::string got;
    bool failed = false;
    asio::io_context io;
    testing::run(io, [&]() -> awaitable<void> {
      std::vector<char> buffer(4 * kMaxChunk);
      try {
        for (;;) {
          const std::size_t n = co_await stream->read_some(asio::buffer(buffer));
          if (n == 0) break;
          got.append(buffer.data(), n);
        }
      } catch (const CoreError&) {
        failed = true;
      }
    }());
    EXPECT_TRUE(failed) << c.name;
    EXPECT_LT(got.size(), plain.size()) << c.name;
  }
}

class ShadowsocksServer : public ::testing::TestWithParam<const char*> {};

TEST_P(ShadowsocksServer, CarriesTcpAndUdpAndAWrongPasswordFailsOnlyItsConnection) {
  const char* method = GetParam();
  const std::uint16_t port = testing::free_port();
  testing::Child server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "correct horse", "-m",
                         method, "-u", "-t", "5"});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(testing::wait_for_port(port));
  asio::io_context io;
  testing::run(io, [&]() -> awaitable<void> {
    Executor ex = co_await asio::this_coro::executor;
    Echo echo(ex);
    auto dialer = net::make_dialer(ex, nullptr, false);
    config::ShadowsocksOptions options{
        .carrier = to_loopback(port), .cipher = *config::cipher_by_name(method), .password = "correct horse"};
    auto good = make_shadowsocks_outbound("proxy", options, *dialer);
    options.password = "wrong horse";
    auto wrong = make_shadowsocks_outbound("proxy", options, *dialer);

    // Several chunks' worth, so lengths, chunk limits and nonces all count.
    const std::string payload = pattern(100000);
    auto stream = co_await good->connect(echo.tcp_destination());
    EXPECT_EQ(co_await with_timeout(echo_through(*stream, payload), 10s, "echo"), payload);
    // Read in pieces smaller than a chunk, too.
    EXPECT_EQ(co_await with_timeout(echo_through(*stream, payload, 0, 1000), 10s, "echo"), payload);
    {
      // The end of the client's stream is passed on: the echo server ends its side only after it.
      // (The server drops a connection whose client ends before the target is reached, so the
      // echo comes first.)
      auto closing = co_await good->connect(echo.tcp_destination());
      EXPECT_EQ(co_await with_timeout(echo_through(*closing, "last words"), 10s, "echo"), "last words");
      closing->shutdown_send();
      char buffer[64];
      const std::size_t n = co_await with_timeout(closing->read_some(asio::buffer(buffer)), 10s, "read");
      EXPECT_EQ(n, 0u);
    }

    // The server stalls a client whose data does not authenticate (so probing learns nothing):
    // nothing comes back, and the flow ends by its time limit.
    auto bad = co_await wrong->connect(echo.tcp_destination());
    bool failed = false;
    try {
      co_await with_timeout(echo_through(*bad, "hello"), 2s, "echo");
    } catch (const CoreError&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    bad->close();
    // The first connection is unharmed.
    EXPECT_EQ(co_await with_timeout(echo_through(*stream, "still here"), 10s, "echo"), "still here");

    auto conn = co_await good->listen_packet(echo.udp_destination());
    Destination from;
    EXPECT_EQ(co_await with_timeout(echo_datagram(*conn, echo.udp_destination(), "ping", &from), 10s, "udp"), "ping");
    EXPECT_EQ(from, echo.udp_destination());
    const std::string big = pattern(1400);
    EXPECT_EQ(co_await with_timeout(echo_datagram(*conn, echo.udp_destination(), big), 10s, "udp"), big);
  }());
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksServer,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"));

TEST(SocksOutbound, ConnectsAndAssociatesThroughASocks5Server) {
  // ss-local is a SOCKS5 server (CONNECT and UDP ASSOCIATE) in front of ss-server.
  const std::uint16_t ss_port = testing::free_port();
  const std::uint16_t socks_port = testing::free_port();
  testing::Child server(
      {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "pw", "-m", "aes-256-gcm", "-u"});
  testing::Child local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-b", "127.0.0.1", "-l",
                        std::to_string(socks_port), "-k", "pw", "-m", "aes-256-gcm", "-u"});
  ASSERT_TRUE(testing::wait_for_port(ss_port));
  ASSERT_TRUE(testing::wait_for_port(socks_port));
  asio::io_context io;
  testing::run(io, [&]() -> awaitable<void> {
    Executor ex = co_await asio::this_coro::executor;
    Echo echo(ex);
    auto dialer = net::make_dialer(ex, nullptr, false);
    auto socks = make_socks_outbound("proxy", config::SocksOptions{.carrier = to_loopback(socks_port)}, *dialer);
    const std::string payload = pattern(50000);
    auto stream = co_await socks->connect(echo.tcp_destination());
    EXPECT_EQ(co_await with_timeout(echo_through(*stream, payload), 10s, "echo"), payload);
    auto conn = co_await socks->listen_packet(echo.udp_destination());
    EXPECT_EQ(co_await with_timeout(echo_datagram(*conn, echo.udp_destination(), "ping"), 10s, "udp"), "ping");
  }());
}

// A scripted HTTP proxy: checks the request, answers with `status` and, on success, sends a few
// bytes at once after its headers and echoes the rest.
awaitable<void> scripted_proxy(asio::ip::tcp::acceptor& acceptor, std::string status, std::string* request) {
  asio::ip::tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    co_await asio::async_read(socket, asio::buffer(&c, 1), use_awaitable);
    head += c;
  }
  *request = head;
  co_await asio::async_write(
      socket, asio::buffer("HTTP/1.1 " + status + "\r\nX: y\r\n\r\n" + (status.starts_with("200") ? "early" : "")),
      use_awaitable);
  char buffer[4096];
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(socket, asio::buffer(buffer, n), use_awaitable);
  }
}

TEST(HttpOutbound, SendsConnectWithBasicAuthenticationAndKeepsEarlyBytes) {
  asio::io_context io;
  testing::run(io, [&]() -> awaitable<void> {
    Executor ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {make_address("127.0.0.1"), 0});
    auto dialer = net::make_dialer(ex, nullptr, false);
    const config::HttpOptions options{
        .carrier = to_loopback(acceptor.local_endpoint().port()), .username = "user", .password = "pass:word"};
    auto http = make_http_outbound("proxy", options, *dialer);
    std::string request;
    asio::co_spawn(ex, scripted_proxy(acceptor, "200 Connection established", &request), asio::detached);
    auto stream = co_await http->connect(Destination::from_address(make_address("2001:db8::1"), 443));
    EXPECT_EQ(request,
              "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
              "Proxy-Authorization: Basic dXNlcjpwYXNzOndvcmQ=\r\n\r\n");
    EXPECT_EQ(co_await with_timeout(echo_through(*stream, "hello", 10), 10s, "echo"), "earlyhello");

    asio::co_spawn(ex, scripted_proxy(acceptor, "407 Proxy Authentication Required", &request), asio::detached);
    bool refused = false;
    try {
      co_await http->connect(Destination::from_name("example.com", 443));
    } catch (const CoreError& e) {
      refused = true;
      EXPECT_STREQ(e.what(), "http: the proxy answered 407 (authentication required)");
    }
    EXPECT_TRUE(refused);
    bool bad_name = false;
    try {
      co_await http->connect(Destination::from_name("example.com\r\nX-Injected: 1", 443));
    } catch (const CoreError&) {
      bad_name = true;
    }
    EXPECT_TRUE(bad_name);
  }());
}

}  // namespace
}  // namespace pellix::core::outbound
