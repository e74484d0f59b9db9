// The WebSocket client against a small server of the test's own, for what Debian's v2ray 4.34
// does not exercise: early data in Sec-WebSocket-Protocol (its server ignores that header),
// frames of every length form, pings, the server's close, and refused upgrades.
#include "transport/ws.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "common/text.h"
#include "testing/testing.h"
#include "transport/tcp_stream.h"

namespace pellix::core::transport {
namespace {

// RFC 4648 decoding of either alphabet, padded or not (the test's own, not the client's).
std::string decode_base64(std::string_view text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    int d = -1;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+' || c == '-') d = 62;
    else if (c == '/' || c == '_') d = 63;
    if (d < 0) continue;
    value = value << 6 | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

std::string accept_for(const std::string& key) {
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string header_value(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const std::size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

bool read_exact(int fd, char* out, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void write_all(int fd, const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    const ssize_t w = ::write(fd, data.data() + at, data.size() - at);
    if (w <= 0) return;
    at += static_cast<std::size_t>(w);
  }
}

// An unmasked server frame with the shortest length form.
std::string server_frame(std::uint8_t opcode, const std::string& payload) {
  std::string f(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  } else {
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  return f + payload;
}

// Reads one client frame (which must be masked); false at the end.
bool client_frame(int fd, std::uint8_t& opcode, std::string& payload) {
  unsigned char h[2];
  if (!read_exact(fd, reinterpret_cast<char*>(h), 2)) return false;
  opcode = h[0] & 0x0F;
  if ((h[1] & 0x80) == 0) return false;
  std::uint64_t length = h[1] & 0x7F;
  if (length >= 126) {
    unsigned char ext[8];
    const std::size_t n = length == 126 ? 2 : 8;
    if (!read_exact(fd, reinterpret_cast<char*>(ext), n)) return false;
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = length << 8 | ext[i];
  }
  unsigned char mask[4];
  if (!read_exact(fd, reinterpret_cast<char*>(mask), 4)) return false;
  payload.resize(length);
  if (!read_exact(fd, payload.data(), length)) return false;
  for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
  return true;
}

// One connection at a time on a thread: reads the upgrade, lets `serve` do the rest.
class WsServer {
 public:
  using Serve = std::function<void(int fd, const std::string& head)>;
  explicit WsServer(Serve serve) : serve_(std::move(serve)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
      serve_(fd, head);
      ::close(fd);
    });
  }
  ~WsServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  Serve serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void answer_upgrade(int fd, const std::string& head, const std::string& extra = {}) {
  write_all(fd,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                accept_for(header_value(head, "Sec-WebSocket-Key")) + "\r\n" + extra + "\r\n");
}

awaitable<std::unique_ptr<Stream>> connect_to(std::uint16_t port, WsOptions options) {
  Executor executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_awaitable);
  co_return co_await ws_connect(std::make_unique<TcpStream>(std::move(socket)), std::move(options));
}

awaitable<std::string> read_n(Stream& stream, std::size_t n) {
  std::string out;
  char buffer[8192];
  while (out.size() < n) {
    const std::size_t got = co_await stream.read_some(asio::buffer(buffer, std::min(sizeof buffer, n - out.size())));
    if (got == 0) break;
    out.append(buffer, got);
  }
  co_return out;
}

TEST(WsOptions, EarlyDataComesOutOfThePathAndHostFromTheHeaders) {
  struct Case {
    std::string path;
    std::string kept;
    std::size_t early;
  };
  const Case cases[] = {{"/ray?ed=2048", "/ray", 2048},
                        {"/ray?x=1&ed=1024&y=2", "/ray?x=1&y=2", 1024},
                        {"/ray?ed=abc", "/ray?ed=abc", 0},
                        {"/plain", "/plain", 0},
                        {"", "/", 0},
                        {"noslash?ed=10", "/noslash", 10}};
  for (const Case& c : cases) {
    const WsOptions o = ws_options(config::WsTransport{.path = c.path}, "server.example");
    EXPECT_EQ(o.path, c.kept) << c.path;
    EXPECT_EQ(o.max_early_data, c.early) << c.path;
    EXPECT_EQ(o.host, "server.example");
  }
  const WsOptions o =
      ws_options(config::WsTransport{.path = "/", .headers = {{"Host", "cdn.example"}, {"X-Other", "1"}}}, "s");
  EXPECT_EQ(o.host, "cdn.example");
  ASSERT_EQ(o.headers.size(), 1u);
  EXPECT_EQ(o.headers[0].first, "X-Other");
  EXPECT_THROW(ws_options(config::WsTransport{.headers = {{"Host", "a\r\nEvil: 1"}}}, "s"), CoreError);
  // The configuration checks header values; a name reaches the request line as it is.
  EXPECT_THROW(ws_options(config::WsTransport{.headers = {{"X-A\r\nEvil", "1"}}}, "s"), CoreError);
  EXPECT_THROW(ws_options(config::WsTransport{.path = "/a\r\nEvil: 1"}, "s"), CoreError);
}

TEST(WsStream, EarlyDataTravelsInTheUpgradeAndTheRestInFrames) {
  std::string seen_head, seen_early, seen_frame;
  WsServer server([&](int fd, const std::string& head) {
    seen_head = head;
    seen_early = decode_base64(header_value(head, "Sec-WebSocket-Protocol"));
    answer_upgrade(fd, head, "Sec-WebSocket-Protocol: " + header_value(head, "Sec-WebSocket-Protocol") + "\r\n");
    std::uint8_t opcode = 0;
    client_frame(fd, opcode, seen_frame);
    write_all(fd, server_frame(2, "reply"));
  });
  asio::io_context io;
  testing::run(io, [&]() -> awaitable<void> {
    WsOptions options =
        ws_options(config::WsTransport{.path = "/ray?ed=16", .headers = {{"Host", "cdn.example"}}}, "s");
    std::unique_ptr<Stream> ws = co_await connect_to(server.port(), options);
    // 16 bytes fit the upgrade, the rest of the first write follows as a frame.
    co_await ws->write(asio::buffer(std::string_view("0123456789abcdef-and-the-rest")));
    const std::string reply = co_await read_n(*ws, 5);
    EXPECT_EQ(reply, "reply");
  }());
  EXPECT_TRUE(seen_head.starts_with("GET /ray HTTP/1.1\r\n")) << seen_head;
  EXPECT_EQ(header_value(seen_head, "Host"), "cdn.example");
  EXPECT_EQ(seen_early, "0123456789abcdef");
  EXPECT_EQ(seen_frame, "-and-the-rest");
  // Unpadded URL-safe Base64: no '=', '+' or '/'.
  EXPECT_EQ(header_value(seen_head, "Sec-WebSocket-Protocol").find_first_of("=+/"), std::string::npos);
}

TEST(WsStream, ReadsEveryLengthFormAnswersPingsAndEndsAtClose) {
  const std::string small(100, 's'), medium(40000, 'm'), large(70000, 'l');
  std::string pong;
  WsServer server([&](int fd, const std::string& head) {
    answer_upgrade(fd, head);
    write_all(fd, server_frame(9, "are you there") + server_frame(2, small) + server_frame(2, medium) +
                      server_frame(2, large));
    std::uint8_t opcode = 0;
    std::string payload;
    while (client_frame(fd, opcode, payload)) {
      if (opcode == 10) pong = payload;
      if (opcode == 10) break;
    }
    write_all(fd, server_frame(8, std::string("\x03\xe8", 2)));
    client_frame(fd, opcode, payload);  // the client's close
  });
  asio::io_context io;
  testing::run(io, [&]() -> awaitable<void> {
    WsOptions options = ws_options(config::WsTransport{}, "s");
    std::unique_ptr<Stream> ws = co_await connect_to(server.port(), options);
    const std::string got = co_await read_n(*ws, small.size() + medium.size() + large.size());
    const bool same = got == small + medium + large;
    EXPECT_TRUE(same);
    EXPECT_EQ(got.size(), small.size() + medium.size() + large.size());
    std::string byte(1, '\0');
    const std::size_t after_close = co_await ws->read_some(asio::buffer(byte.data(), 1));
    EXPECT_EQ(after_close, 0u);
  }());
  EXPECT_EQ(pong, "are you there");
}

// One read takes every data frame already received, so frames must come out whole and in order
// however the bytes arrive: all at once, or in pieces that cut headers and payloads anywhere.
// Empty data frames are skipped; a ping between data frames is answered. The client's own
// frames are masked eight bytes at a time, so their lengths try the bytes past the last word.
TEST(WsStream, ManySmallFramesComeOutWholeHoweverTheyAreSplit) {
  std::string frames, expected;
  for (int i = 0; i < 300; ++i) {
    std::string payload(static_cast<std::size_t>(i * 37 % 301), '\0');
    for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<char>(i + j * 3);
    if (i == 150) frames += server_frame(9, "ping in the middle");
    frames += server_frame(2, payload);
    expected += payload;
  }
  for (const std::size_t piece : {frames.size(), std::size_t{1}, std::size_t{7}, std::size_t{4093}}) {
    std::string pong, echoed;
    // The server's thread ends (and is joined) with its scope, before its findings are read.
    auto server = std::make_unique<WsServer>([&](int fd, const std::string& head) {
      answer_upgrade(fd, head);
      for (std::size_t at = 0; at < frames.size(); at += piece) write_all(fd, frames.substr(at, piece));
      std::uint8_t opcode = 0;
      std::string payload;
      while (client_frame(fd, opcode, payload)) {
        if (opcode == 10) pong = payload;
        if (opcode == 2) echoed += payload;
        if (echoed.size() == 13 + 3) break;
      }
    });
    asio::io_context io;
    testing::run(io, [&]() -> awaitable<void> {
      WsOptions options = ws_options(config::WsTransport{}, "s");
      std::unique_ptr<Stream> ws = co_await connect_to(server->port(), options);
      std::string got;
      std::string buffer(64 * 1024, '\0');
      while (got.size() < expected.size()) {
        const std::size_t n = co_await ws->read_some(asio::buffer(buffer));
        if (n == 0) break;
        got.append(buffer, 0, n);
      }
      const bool same = got == expected;
      EXPECT_TRUE(same) << "pieces of " << piece << ": " << got.size() << " of " << expected.size() << " bytes";
      const std::string first = "thirteen byte", second = "end";
      co_await ws->write(asio::buffer(first));
      co_await ws->write(asio::buffer(second));
    }());
    server.reset();
    EXPECT_EQ(pong, "ping in the middle") << "pieces of " << piece;
    EXPECT_EQ(echoed, "thirteen byteend") << "pieces of " << piece;
  }
}

TEST(WsStream, RefusedUpgradesFailTheConnection) {
  const std::vector<WsServer::Serve> answers = {
      [](int fd, const std::string&) { write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); },
      [](int fd, const std::string&) {
        write_all(fd, "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: bm90IHRoZSByaWdodCBvbmU=\r\n\r\n");
      },
      [](int, const std::string&) {},  // closes without a word
  };
  for (const auto& answer : answers) {
    WsServer server(answer);
    asio::io_context io;
    EXPECT_THROW(testing::run(io,
                              [&]() -> awaitable<void> {
                                WsOptions options = ws_options(config::WsTransport{}, "s");
                                co_await connect_to(server.port(), options);
                              }()),
                 CoreError);
  }
}

// A control frame is never continued and never longer than 125 bytes (RFC 6455 section 5.5).
// The data before a broken one still arrives; the broken one ends the stream with its reason and
// is neither answered nor read as data.
TEST(WsStream, AFragmentedOrOversizedControlFrameIsRefused) {
  struct Case {
    const char* what;
    std::string frame;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a ping without FIN", std::string("\x09\x04ping", 6), "ws: the server sent a fragmented control frame"},
      {"a pong without FIN", std::string("\x0a\x00", 2), "ws: the server sent a fragmented control frame"},
      {"a close without FIN", std::string("\x08\x02\x03\xe8", 4), "ws: the server sent a fragmented control frame"},
      {"a ping continued by a data frame", std::string("\x09\x01p", 3) + server_frame(0, "ing-as-data"),
       "ws: the server sent a fragmented control frame"},
      {"a ping of 126 bytes", server_frame(9, std::string(126, 'p')), "ws: the server sent an oversized control frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool answered = false;
    auto server = std::make_unique<WsServer>([&](int fd, const std::string& head) {
      answer_upgrade(fd, head);
      write_all(fd, server_frame(2, "before") + c.frame);
      std::uint8_t opcode = 0;
      std::string payload;
      while (client_frame(fd, opcode, payload)) answered = answered || opcode == 10;
    });
    asio::io_context io;
    std::string got, reason;
    testing::run(io, [&]() -> awaitable<void> {
      WsOptions options = ws_options(config::WsTransport{}, "s");
      std::unique_ptr<Stream> ws = co_await connect_to(server->port(), options);
      std::string buffer(256, '\0');
      try {
        for (;;) {
          const std::size_t n = co_await ws->read_some(asio::buffer(buffer));
          if (n == 0) break;
          got.append(buffer, 0, n);
        }
      } catch (const CoreError& e) {
        reason = e.what();
      }
      ws->close();
    }());
    server.reset();
    EXPECT_EQ(got, "before");
    EXPECT_EQ(reason, c.reason);
    EXPECT_FALSE(answered) << "a broken ping was answered";
  }
}

}  // namespace
}  // namespace pellix::core::transport
