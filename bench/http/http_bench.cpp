// Time from request to response headers on loopback, 1,000 sequential requests per run, each on
// a new connection (the client keeps no connection between requests). The raw-socket run does
// the same exchange with nothing but connect/send/recv, so the difference between the two is
// what the client itself costs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/http/http.h"

namespace {

using pellix::platform::http::Client;
using pellix::platform::http::ClientOptions;
using pellix::platform::http::Proxy;

class LoopbackServer {
 public:
  LoopbackServer() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackServer() {
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

LoopbackServer& server() {
  static LoopbackServer instance;
  return instance;
}

void BM_ClientTimeToHeaders(benchmark::State& state) {
  const Client client = *Client::create(ClientOptions{.proxy = Proxy::direct()});
  const std::string url = server().url();
  for (auto _ : state) {
    auto response = client.get(url);
    if (!response || response->status() != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_ClientTimeToHeaders)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_ClientWholeResponse(benchmark::State& state) {
  const Client client = *Client::create(ClientOptions{.proxy = Proxy::direct()});
  const std::string url = server().url();
  for (auto _ : state) {
    auto response = client.get(url);
    if (!response) state.SkipWithError("request failed");
    auto body = std::move(*response).body();
    if (!body || *body != "ok") state.SkipWithError("body failed");
  }
}
BENCHMARK(BM_ClientWholeResponse)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The floor: one TCP connection, the request written, read until the end of the headers.
void BM_RawSocketTimeToHeaders(benchmark::State& state) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server().port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
  for (auto _ : state) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      state.SkipWithError("connect failed");
      if (fd >= 0) close(fd);
      break;
    }
    (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_RawSocketTimeToHeaders)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
