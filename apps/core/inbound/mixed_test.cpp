#include "inbound/mixed.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/text.h"
#include "common/timeout.h"
#include "outbound/outbound.h"
#include "outbound/socks_address.h"
#include "outbound/stream_io.h"
#include "route/dispatcher.h"
#include "testing/testing.h"

namespace pellix::core::inbound {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;

// An HTTP origin that answers every request with the request line and Host it saw.
awaitable<void> origin(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto socket = std::make_shared<asio::ip::tcp::socket>(co_await acceptor.async_accept(use_awaitable));
    asio::co_spawn(
        acceptor.get_executor(),
        [socket]() -> awaitable<void> {
          std::string head;
          char c;
          boost::system::error_code ec;
          while (!head.ends_with("\r\n\r\n")) {
            co_await asio::async_read(*socket, asio::buffer(&c, 1), asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            head += c;
          }
          const std::string line = head.substr(0, head.find("\r\n"));
          const bool close = head.find("Connection: close\r\n") != std::string::npos;
          const bool proxy_header = head.find("Proxy-") != std::string::npos;
          const std::string body = line + (close ? " close" : "") + (proxy_header ? " proxy-header" : "");
          const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body;
          co_await asio::async_write(*socket, asio::buffer(response), asio::redirect_error(use_awaitable, ec));
          socket->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        },
        asio::detached);
  }
}

// curl, run on a thread of its own while the core's loop serves the proxy.
std::string curl(const std::vector<std::string>& args) {
  std::string command = "curl -s -m 10";
  for (const std::string& a : args) command += " '" + a + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

awaitable<std::string> curl_async(std::vector<std::string> args) {
  Executor ex = co_await asio::this_coro::executor;
  std::string result;
  bool done = false;
  std::thread worker([&] {
    result = curl(args);
    done = true;
  });
  asio::steady_timer poll(ex);
  while (!done) {
    poll.expires_after(10ms);
    co_await poll.async_wait(use_awaitable);
  }
  worker.join();
  co_return result;
}

struct Proxy {
  explicit Proxy(Executor ex, MixedOptions limits = {}, std::vector<config::ProxyUser> users = {})
      : dialer(net::make_dialer(ex, nullptr, false)),
        direct(outbound::make_direct_outbound("direct", *dialer)),
        router(
            {}, "direct", [this](std::string_view) { return direct.get(); }, nullptr),
        dispatcher(route::make_dispatcher(router)),
        inbound(make_mixed_inbound(
            ex,
            config::MixedInbound{.tag = "probe-in", .listen = "127.0.0.1", .listen_port = 0, .users = std::move(users)},
            *dispatcher, limits)) {
    inbound->start();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(inbound->local_endpoint().port()); }
  std::unique_ptr<net::Dialer> dialer;
  std::unique_ptr<Outbound> direct;
  route::Router router;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<MixedInbound> inbound;
};

TEST(MixedInbound, CarriesCurlsHttpAndSocksRequests) {
  asio::io_context io;
  testing::run(io, []() -> awaitable<void> {
    Executor ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {make_address("127.0.0.1"), 0});
    asio::co_spawn(ex, origin(acceptor), asio::detached);
    Proxy proxy(ex);
    const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/path?q=1";
    struct Case {
      std::vector<std::string> args;
      std::string expected;
    };
    const std::vector<Case> cases = {
        // A plain request goes on in origin form, as the connection's only request.
        {{"-x", "http://" + proxy.address(), "-H", "Proxy-Connection: keep-alive", url},
         "GET /path?q=1 HTTP/1.1 close"},
        {{"-x", "http://" + proxy.address(), "-X", "POST", "-d", "x=1", url}, "POST /path?q=1 HTTP/1.1 close"},
        {{"-p", "-x", "http://" + proxy.address(), url}, "GET /path?q=1 HTTP/1.1"},
        {{"-x", "socks5h://" + proxy.address(), url}, "GET /path?q=1 HTTP/1.1"},
        {{"-x", "socks5://" + proxy.address(), url}, "GET /path?q=1 HTTP/1.1"},
    };
    for (const Case& c : cases) EXPECT_EQ(co_await curl_async(c.args), c.expected) << c.args[1];
  }());
}

TEST(MixedInbound, RefusesWhatIsNoProxyRequestAndDropsSilentClients) {
  asio::io_context io;
  testing::run(io, []() -> awaitable<void> {
    Executor ex = co_await asio::this_coro::executor;
    Proxy proxy(ex, {.handshake_timeout = 100ms});
    const asio::ip::tcp::endpoint at = proxy.inbound->local_endpoint();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"CONNECT nohost:99999 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {std::string("\x05\x01\x02", 3), std::string("\x05\xFF", 2)},  // SOCKS5 offering only passwords
        {"", ""},                                                      // says nothing: closed
    };
    for (const auto& [request, answer] : cases) {
      asio::ip::tcp::socket s(ex);
      co_await s.async_connect(at, use_awaitable);
      if (!request.empty()) co_await asio::async_write(s, asio::buffer(request), use_awaitable);
      const std::string got = co_await with_timeout(testing::read_all(s), 5s, "read");
      EXPECT_TRUE(got.starts_with(answer)) << request;
    }
  }());
}

TEST(MixedInbound, RelaysSocksUdpAssociations) {
  asio::io_context io;
  testing::run(io, []() -> awaitable<void> {
    Executor ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket echo(ex, {make_address("127.0.0.1"), 0});
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          char buffer[2048];
          for (;;) {
            asio::ip::udp::endpoint from;
            const std::size_t n = co_await echo.async_receive_from(asio::buffer(buffer), from, use_awaitable);
            co_await echo.async_send_to(asio::buffer(buffer, n), from, use_awaitable);
          }
        },
        asio::detached);
    Proxy proxy(ex);
    auto dialer = net::make_dialer(ex, nullptr, false);
    const config::Outbound options{
        .tag = "s",
        .options =
            config::SocksOptions{.carrier = {.server = Destination::from_address(
                                                 make_address("127.0.0.1"), proxy.inbound->local_endpoint().port())}}};
    auto socks = outbound::make_outbound(options, *dialer);
    const Destination to = Destination::from_address(make_address("127.0.0.1"), echo.local_endpoint().port());
    auto conn = co_await socks->listen_packet(to);
    for (const std::string payload : {"one", "two"}) {
      co_await conn->send_to(asio::buffer(payload), to);
      char buffer[64];
      auto [n, from] = co_await with_timeout(conn->receive_from(asio::buffer(buffer)), 5s, "udp");
      EXPECT_EQ(std::string(buffer, n), payload);
      EXPECT_EQ(from, to);
    }
  }());
}

// The logins of the proxy under test: the line test's own, and a second one.
const std::vector<config::ProxyUser> kUsers = {{"probe", "s3cret-Pa55"}, {"second", "other"}};

// A SOCKS5 greeting offering user/password, then its RFC 1929 login.
std::string socks_login(std::string_view user, std::string_view password) {
  std::string out("\x05\x01\x02\x01", 4);
  out += static_cast<char>(user.size());
  out += user;
  out += static_cast<char>(password.size());
  out += password;
  return out;
}

// A SOCKS5 request for a name (command 1 CONNECT, 3 UDP ASSOCIATE).
std::string socks_request(char command, std::string_view name, std::uint16_t port) {
  std::string out("\x05", 1);
  out += command;
  out += std::string("\x00\x03", 2);
  out += static_cast<char>(name.size());
  out += name;
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
  return out;
}

// With users, a client that gives none, a wrong one, or one user's name with another's password
// is refused before anything is dialled; one that gives a login is carried.
TEST(MixedInbound, WithUsersOnlyAClientThatLogsInIsServed) {
  asio::io_context io;
  testing::run(io, []() -> awaitable<void> {
    Executor ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {make_address("127.0.0.1"), 0});
    asio::co_spawn(ex, origin(acceptor), asio::detached);
    Proxy proxy(ex, {}, kUsers);
    const std::uint16_t origin_port = acceptor.local_endpoint().port();
    const std::string origin_at = "127.0.0.1:" + std::to_string(origin_port);
    const std::string get = "GET http://" + origin_at + "/x HTTP/1.1\r\nHost: " + origin_at + "\r\n";
    const std::string through = "GET /x HTTP/1.1\r\nHost: " + origin_at + "\r\n\r\n";
    const std::string connect_origin = socks_request(1, "127.0.0.1", origin_port);
    struct Case {
      const char* what;
      std::string request;
      std::string answer;  // how the answer begins
    };
    const std::vector<Case> cases = {
        {"http without a login", get + "\r\n", "HTTP/1.1 407 Proxy Authentication Required\r\n"},
        {"http with a wrong password", get + "Proxy-Authorization: Basic " + base64("probe:s3cret-Pa56") + "\r\n\r\n",
         "HTTP/1.1 407 "},
        {"http with another user's password", get + "Proxy-Authorization: Basic " + base64("probe:other") + "\r\n\r\n",
         "HTTP/1.1 407 "},
        {"http with a password that only begins right",
         get + "Proxy-Authorization: Basic " + base64("probe:s3cret") + "\r\n\r\n", "HTTP/1.1 407 "},
        {"http CONNECT without a login", "CONNECT " + origin_at + " HTTP/1.1\r\n\r\n", "HTTP/1.1 407 "},
        {"http with a login in another scheme", get + "Proxy-Authorization: Bearer cHJvYmU=\r\n\r\n", "HTTP/1.1 407 "},
        {"http with the login", get + "Proxy-Authorization: Basic " + base64("probe:s3cret-Pa55") + "\r\n\r\n",
         "HTTP/1.1 200 OK"},
        {"http with the second login, the scheme in capitals",
         get + "proxy-authorization: BASIC " + base64("second:other") + "\r\n\r\n", "HTTP/1.1 200 OK"},
        {"socks offering no authentication", std::string("\x05\x01\x00", 3) + connect_origin,
         std::string("\x05\xFF", 2)},
        {"socks with a wrong password", socks_login("probe", "wrong") + connect_origin,
         std::string("\x05\x02\x01\x01", 4)},
        {"socks with an empty user", socks_login("", "s3cret-Pa55") + connect_origin,
         std::string("\x05\x02\x01\x01", 4)},
        {"socks with the login", socks_login("probe", "s3cret-Pa55") + connect_origin + through,
         std::string("\x05\x02\x01\x00\x05\x00", 6)},
    };
    for (const Case& c : cases) {
      asio::ip::tcp::socket s(ex);
      co_await s.async_connect(proxy.inbound->local_endpoint(), use_awaitable);
      co_await asio::async_write(s, asio::buffer(c.request), use_awaitable);
      const std::string got = co_await with_timeout(testing::read_all(s), 5s, "read");
      EXPECT_TRUE(got.starts_with(c.answer)) << c.what << ": " << got;
      const bool reached = got.find("GET /x HTTP/1.1") != std::string::npos;
      EXPECT_EQ(reached, c.answer.ends_with("200 OK") || c.answer.ends_with(std::string("\x05\x00", 2))) << c.what;
    }
    // curl's own forms of both logins.
    const std::string url = "http://" + origin_at + "/path";
    for (const std::string scheme : {"http", "socks5", "socks5h"}) {
      const std::vector<std::string> right = {"-x", scheme + "://probe:s3cret-Pa55@" + proxy.address(), url};
      const std::vector<std::string> wrong = {"-x", scheme + "://probe:nope@" + proxy.address(), url};
      const std::string served = co_await curl_async(right);
      const std::string refused = co_await curl_async(wrong);
      EXPECT_EQ(served, "GET /path HTTP/1.1" + std::string(scheme == "http" ? " close" : "")) << scheme;
      EXPECT_EQ(refused, "") << scheme;
    }
  }());
}

// Names are held to the same bounds whichever way they come: the longest DNS name, and no byte
// that ends a line, starts an escape sequence or splits an address.
TEST(MixedInbound, RefusesNamesNoResolverWouldTake) {
  asio::io_context io;
  testing::run(io, []() -> awaitable<void> {
    Executor ex = co_await asio::this_coro::executor;
    Proxy proxy(ex);
    const std::string too_long = std::string(250, 'a') + ".com";  // 254 bytes
    const std::string refused("\x05\x00\x05\x01", 4);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string("\x05\x01\x00", 3) + socks_request(1, too_long, 80), refused},
        {std::string("\x05\x01\x00", 3) + socks_request(1, "evil\x1b]0;owned\x07.example", 80), refused},
        {std::string("\x05\x01\x00", 3) + socks_request(1, "a.example\r\nX: y", 80), refused},
        {std::string("\x05\x01\x00", 3) + socks_request(1, "user@a.example", 80), refused},
        {std::string("\x05\x01\x00", 3) + socks_request(1, "a.example\x7f", 80), refused},
        {"CONNECT " + too_long + ":443 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET http://a\x1b[2J.example/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& [request, answer] : cases) {
      asio::ip::tcp::socket s(ex);
      co_await s.async_connect(proxy.inbound->local_endpoint(), use_awaitable);
      co_await asio::async_write(s, asio::buffer(request), use_awaitable);
      const std::string got = co_await with_timeout(testing::read_all(s), 5s, "read");
      EXPECT_TRUE(got.starts_with(answer)) << request;
    }
  }());
}

// The relay port of an association can be found by any program of the machine; what comes to
// it from anywhere but the client (another port, another address) is dropped, not carried on
// the user's line. Datagrams are handled in the order they arrive, so once the client's next
// echo is back, an intruder's earlier datagram has been dealt with.
TEST(MixedInbound, AUdpAssociationServesOnlyItsClient) {
  struct Case {
    const char* what;
    bool declare_port;  // the request names the client's port
    const char* intruder_address;
  };
  const Case cases[] = {
      {"the first datagram's port holds", false, "127.0.0.1"},
      {"the declared port holds before any datagram", true, "127.0.0.1"},
      {"another loopback address", true, "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    testing::run(io, [&c]() -> awaitable<void> {
      Executor ex = co_await asio::this_coro::executor;
      std::vector<std::string> echoed;
      asio::ip::udp::socket echo(ex, {make_address("127.0.0.1"), 0});
      asio::co_spawn(
          ex,
          [&]() -> awaitable<void> {
            char buffer[2048];
            for (;;) {
              asio::ip::udp::endpoint from;
              const std::size_t n = co_await echo.async_receive_from(asio::buffer(buffer), from, use_awaitable);
              echoed.emplace_back(buffer, n);
              co_await echo.async_send_to(asio::buffer(buffer, n), from, use_awaitable);
            }
          },
          asio::detached);
      Proxy proxy(ex, {}, kUsers);
      asio::ip::udp::socket client(ex, {make_address("127.0.0.1"), 0});
      asio::ip::udp::socket intruder(ex, {make_address(c.intruder_address), 0});
      asio::ip::tcp::socket control(ex);
      co_await control.async_connect(proxy.inbound->local_endpoint(), use_awaitable);
      std::string associate("\x05\x03\x00\x01\x00\x00\x00\x00", 8);
      const std::uint16_t declared = c.declare_port ? client.local_endpoint().port() : 0;
      associate += static_cast<char>(declared >> 8);
      associate += static_cast<char>(declared & 0xFF);
      co_await asio::async_write(control, asio::buffer(socks_login("probe", "s3cret-Pa55") + associate), use_awaitable);
      char reply[4 + 10];
      co_await with_timeout(asio::async_read(control, asio::buffer(reply), use_awaitable), 5s, "associate");
      if (std::string(reply, 6) != std::string("\x05\x02\x01\x00\x05\x00", 6)) {
        ADD_FAILURE() << "the association was refused";
        co_return;
      }
      const asio::ip::udp::endpoint relay(make_address("127.0.0.1"),
                                          static_cast<std::uint16_t>(static_cast<unsigned char>(reply[12]) << 8 |
                                                                     static_cast<unsigned char>(reply[13])));
      std::string head("\x00\x00\x00", 3);
      outbound::put_socks_address(head,
                                  Destination::from_address(make_address("127.0.0.1"), echo.local_endpoint().port()));
      const auto exchange = [&](std::string payload) -> awaitable<void> {
        co_await client.async_send_to(asio::buffer(head + payload), relay, use_awaitable);
        char buffer[256];
        asio::ip::udp::endpoint from;
        const std::size_t n =
            co_await with_timeout(client.async_receive_from(asio::buffer(buffer), from, use_awaitable), 5s, "echo");
        EXPECT_EQ(std::string(buffer, n), head + payload);
      };
      if (!c.declare_port) co_await exchange("one");
      co_await intruder.async_send_to(asio::buffer(head + "intruder"), relay, use_awaitable);
      co_await exchange("two");
      co_await intruder.async_send_to(asio::buffer(head + "intruder again"), relay, use_awaitable);
      co_await exchange("three");
      std::vector<std::string> expected = {"two", "three"};
      if (!c.declare_port) expected.insert(expected.begin(), "one");
      EXPECT_EQ(echoed, expected);
      EXPECT_EQ(intruder.available(), 0u);
    }());
  }
}

}  // namespace
}  // namespace pellix::core::inbound
