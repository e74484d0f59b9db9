#include "inbound/mixed.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/testing.h"
#include "common/timeout.h"
#include "outbound/outbound.h"
#include "route/dispatcher.h"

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
  explicit Proxy(Executor ex, MixedOptions limits = {})
      : dialer(net::make_dialer(ex, nullptr, false)),
        direct(outbound::make_direct_outbound("direct", *dialer)),
        router(
            {}, "direct", [this](std::string_view) { return direct.get(); }, nullptr),
        dispatcher(route::make_dispatcher(router)),
        inbound(make_mixed_inbound(ex, config::MixedInbound{.tag = "probe-in", .listen = "127.0.0.1", .listen_port = 0},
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
    config::Outbound options{.tag = "s",
                             .type = "socks",
                             .server = "127.0.0.1",
                             .server_port = proxy.inbound->local_endpoint().port(),
                             .json = nlohmann::json::object()};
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

}  // namespace
}  // namespace pellix::core::inbound
