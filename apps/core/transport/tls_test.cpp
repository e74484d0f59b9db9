#include "transport/tls.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "testing/test_tls.h"
#include "transport/tcp_stream.h"

namespace pellix::core::transport {
namespace {

using testing::ScopedEnv;
using testing::TestCa;
using testing::TlsTestServer;

// Runs one coroutine to its end on a fresh io_context, rethrowing what it threw.
template <class T>
T run(std::function<awaitable<T>()> body) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { result = co_await body(); }, [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

awaitable<std::unique_ptr<Stream>> tcp_to(int port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)}, use_awaitable);
  co_return std::make_unique<TcpStream>(std::move(socket));
}

// A stream that hands its reads out a few bytes at a time: TLS records split at every point.
class TrickleStream : public Stream {
 public:
  explicit TrickleStream(std::unique_ptr<Stream> under) : under_(std::move(under)) {}
  awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    co_return co_await under_->read_some(asio::buffer(buffer.data(), std::min<std::size_t>(buffer.size(), 7)));
  }
  awaitable<void> write(asio::const_buffer buffer) override { co_await under_->write(buffer); }
  void shutdown_send() override { under_->shutdown_send(); }
  void close() override { under_->close(); }

 private:
  std::unique_ptr<Stream> under_;
};

void echo(SSL* ssl, const std::string&) {
  char buffer[4096];
  for (;;) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) != 1) return;
    if (!testing::ssl_write_all(ssl, buffer, got)) return;
  }
}

void alpn_reporter(SSL* ssl, const std::string& alpn) {
  const std::string text = "alpn=" + alpn;
  testing::ssl_write_all(ssl, text.data(), text.size());
}

config::Tls tls_with(std::string server_name, bool insecure = false, std::vector<std::string> alpn = {}) {
  config::Tls tls;
  tls.enabled = true;
  tls.server_name = std::move(server_name);
  tls.insecure = insecure;
  tls.alpn = std::move(alpn);
  return tls;
}

awaitable<std::string> read_all(Stream& stream) {
  std::string all;
  char buffer[1024];
  for (;;) {
    const std::size_t n = co_await stream.read_some(asio::buffer(buffer));
    if (n == 0) break;
    all.append(buffer, n);
  }
  co_return all;
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new TestCa({"localhost", "doh.test", "127.0.0.1"}); }
  static void TearDownTestSuite() { delete ca_; }
  static TestCa* ca_;
};
TestCa* TlsTest::ca_ = nullptr;

struct NameCase {
  const char* label;
  std::string server;       // the outbound's server
  std::string server_name;  // tls.server_name
  bool insecure;
  bool trust_ca;      // SSL_CERT_FILE names the test root
  std::string sni;    // what the server saw; "" = none
  std::string error;  // part of the error text; "" = success
};

TEST_F(TlsTest, VerifiesTheServerByItsNameOrAddress) {
  const NameCase cases[] = {
      {"server's own name", "localhost", "", false, true, "localhost", ""},
      {"server_name wins over the server", "127.0.0.1", "doh.test", false, true, "doh.test", ""},
      {"address: checked as an address, no SNI", "127.0.0.1", "", false, true, "", ""},
      {"name the certificate lacks", "127.0.0.1", "other.test", false, true, "other.test", "not accepted"},
      {"root unknown to the system", "localhost", "", false, false, "localhost", "not accepted"},
      {"insecure accepts the unknown root", "localhost", "other.test", true, false, "other.test", ""},
  };
  const TestCa stranger({"stranger"});
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    const ScopedEnv roots("SSL_CERT_FILE", (c.trust_ca ? ca_->root_file() : stranger.root_file()).string());
    const ScopedEnv no_dir("SSL_CERT_DIR", "/nonexistent");
    TlsTestServer server(*ca_, echo);
    const TlsConnector connector;
    const config::Tls tls = tls_with(c.server_name, c.insecure);
    try {
      const std::string got = run<std::string>([&]() -> awaitable<std::string> {
        auto stream = co_await connector.connect(co_await tcp_to(server.port()), tls, c.server);
        co_await stream->write(asio::buffer(std::string_view("ping")));
        char buffer[4];
        std::size_t have = 0;
        while (have < 4) have += co_await stream->read_some(asio::buffer(buffer + have, 4 - have));
        co_return std::string(buffer, 4);
      });
      EXPECT_TRUE(c.error.empty()) << "connected, expected: " << c.error;
      EXPECT_EQ(got, "ping");
    } catch (const CoreError& e) {
      EXPECT_FALSE(c.error.empty()) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    // The server records the name once its side of the handshake is done (or failed).
    for (int i = 0; i < 200 && server.server_names().empty() && c.error.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (c.error.empty()) {
      ASSERT_EQ(server.server_names().size(), 1u);
      EXPECT_EQ(server.server_names()[0], c.sni);
    }
  }
}

TEST_F(TlsTest, OffersAlpnInOrder) {
  const ScopedEnv roots("SSL_CERT_FILE", ca_->root_file().string());
  TlsTestServer server(*ca_, alpn_reporter, {"h2", "http/1.1"});
  const TlsConnector connector;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"h2", "http/1.1"}, "h2"},
      {{"http/1.1"}, "http/1.1"},
      {{}, ""},
  };
  for (const auto& [offered, chosen] : cases) {
    SCOPED_TRACE(chosen);
    const config::Tls tls = tls_with("", false, offered);
    const auto [alpn, text] =
        run<std::pair<std::string, std::string>>([&]() -> awaitable<std::pair<std::string, std::string>> {
          auto stream = co_await connector.connect(co_await tcp_to(server.port()), tls, "localhost");
          const std::string body = co_await read_all(*stream);
          co_return std::pair{std::string(stream->alpn()), body};
        });
    EXPECT_EQ(alpn, chosen);
    EXPECT_EQ(text, "alpn=" + chosen);
  }
}

awaitable<void> write_all(std::shared_ptr<Stream> stream, const std::string& payload) {
  for (std::size_t at = 0; at < payload.size(); at += 50000) {
    co_await stream->write(asio::buffer(payload.data() + at, std::min<std::size_t>(50000, payload.size() - at)));
  }
}

TEST_F(TlsTest, RunsOverAnyStreamAndCarriesBothDirectionsAtOnce) {
  // A megabyte each way, written and read by two coroutines on one stream whose reads come a
  // few bytes at a time: the handshake and the records survive any split, and the reader's
  // and the writer's output never interleave.
  const ScopedEnv roots("SSL_CERT_FILE", ca_->root_file().string());
  TlsTestServer server(*ca_, echo);
  const TlsConnector connector;
  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string echoed = run<std::string>([&]() -> awaitable<std::string> {
    auto trickle = std::make_unique<TrickleStream>(co_await tcp_to(server.port()));
    auto connected = co_await connector.connect(std::move(trickle), tls_with(""), "localhost");
    std::shared_ptr<TlsStream> stream(std::move(connected));
    asio::co_spawn(co_await asio::this_coro::executor, write_all(stream, payload), asio::detached);
    std::string got;
    char buffer[8192];
    while (got.size() < payload.size()) {
      const std::size_t n = co_await stream->read_some(asio::buffer(buffer));
      if (n == 0) break;
      got.append(buffer, n);
    }
    co_return got;
  });
  EXPECT_EQ(echoed.size(), payload.size());
  EXPECT_TRUE(echoed == payload);
}

// Reads to the client's close_notify, then answers with what it got and ends.
void answer_after_end(SSL* ssl, const std::string&) {
  std::string got;
  char buffer[1024];
  std::size_t n = 0;
  while (SSL_read_ex(ssl, buffer, sizeof buffer, &n) == 1) got.append(buffer, n);
  if (SSL_get_error(ssl, 0) != SSL_ERROR_ZERO_RETURN) got = "no close_notify";
  const std::string reply = "got " + got;
  testing::ssl_write_all(ssl, reply.data(), reply.size());
}

TEST_F(TlsTest, HalfCloseSendsCloseNotifyAndKeepsReading) {
  // A relay half-closes when its client has sent everything: the server learns it from the
  // close_notify, and its answer still comes back over the same stream.
  const ScopedEnv roots("SSL_CERT_FILE", ca_->root_file().string());
  TlsTestServer server(*ca_, answer_after_end);
  const TlsConnector connector;
  const std::string reply = run<std::string>([&]() -> awaitable<std::string> {
    auto stream = co_await connector.connect(co_await tcp_to(server.port()), tls_with(""), "localhost");
    co_await stream->write(asio::buffer(std::string_view("request")));
    stream->shutdown_send();
    co_return co_await read_all(*stream);
  });
  EXPECT_EQ(reply, "got request");
}

// Many small records, then the server's close_notify right behind them, or a forged record
// (an application-data header and bytes no key sealed).
std::string small_records_payload() {
  std::string payload;
  for (int i = 0; i < 2000; ++i) payload.append(static_cast<std::size_t>(i * 13 % 500 + 1), static_cast<char>(i));
  return payload;
}

void send_small_records(SSL* ssl) {
  const std::string payload = small_records_payload();
  for (std::size_t at = 0, i = 0; at < payload.size(); ++i) {
    const std::size_t n = std::min<std::size_t>(i * 13 % 500 + 1, payload.size() - at);
    testing::ssl_write_all(ssl, payload.data() + at, n);
    at += n;
  }
}

TEST_F(TlsTest, ManySmallRecordsComeOutWholeBeforeTheEnd) {
  // A read hands over every record already received: the bytes of many small records arrive
  // in order, and what ends the stream right behind them (read in the same go, as a rule) ends
  // it only after them: a close_notify as the end, a forged record as a failure with OpenSSL's
  // reason.
  const ScopedEnv roots("SSL_CERT_FILE", ca_->root_file().string());
  struct Ending {
    std::string name;
    TlsTestServer::Handler serve;
    bool fails;
  };
  const std::vector<Ending> endings = {
      {"close_notify",
       [](SSL* ssl, const std::string&) {
         send_small_records(ssl);
         SSL_shutdown(ssl);
       },
       false},
      {"forged record",
       [](SSL* ssl, const std::string&) {
         send_small_records(ssl);
         const std::string forged = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x');
         (void)!::write(SSL_get_fd(ssl), forged.data(), forged.size());
       },
       true},
  };
  const std::string expected = small_records_payload();
  for (const Ending& ending : endings) {
    TlsTestServer server(*ca_, ending.serve);
    const TlsConnector connector;
    std::string failure;
    const std::string got = run<std::string>([&]() -> awaitable<std::string> {
      auto stream = co_await connector.connect(co_await tcp_to(server.port()), tls_with(""), "localhost");
      std::string all;
      std::string buffer(64 * 1024, '\0');
      try {
        for (;;) {
          const std::size_t n = co_await stream->read_some(asio::buffer(buffer));
          if (n == 0) break;
          all.append(buffer, 0, n);
        }
      } catch (const CoreError& e) {
        failure = e.what();
      }
      co_return all;
    });
    EXPECT_EQ(got.size(), expected.size()) << ending.name;
    EXPECT_TRUE(got == expected) << ending.name;
    if (ending.fails) {
      EXPECT_NE(failure.find("tls: read failed: "), std::string::npos) << ending.name << ": " << failure;
      EXPECT_EQ(failure.find("unknown error"), std::string::npos) << ending.name << ": " << failure;
    } else {
      EXPECT_EQ(failure, "") << ending.name;
    }
  }
}

TEST_F(TlsTest, PeerThatIsNoTlsServerFailsTheHandshake) {
  // A plain TCP server that answers with HTTP text and closes, and one that closes at once.
  const std::string answers[] = {"HTTP/1.1 400 Bad Request\r\n\r\n", ""};
  for (const std::string& answer : answers) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(listener, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread peer([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (!answer.empty()) (void)!::write(fd, answer.data(), answer.size());
      ::close(fd);
    });
    const TlsConnector connector;
    EXPECT_THROW(run<int>([&]() -> awaitable<int> {
                   auto stream =
                       co_await connector.connect(co_await tcp_to(ntohs(address.sin_port)), tls_with(""), "localhost");
                   co_return 0;
                 }),
                 CoreError);
    peer.join();
    ::close(listener);
  }
}

}  // namespace
}  // namespace pellix::core::transport
