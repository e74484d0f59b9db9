#include "platform/http/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace pellix::platform::http::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test fixture: ") + what);
}

}  // namespace

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) {}

TestServer::TestServer(const TestCa& ca)
    : server_(std::make_unique<httplib::SSLServer>(ca.server_certificate(), ca.server_key())), tls_(true) {
  check(server_->is_valid(), "TLS server set-up");
}

void TestServer::start() {
  // The TLS handshake waits for the client's first bytes within the read time-out (5 s by
  // default). A client in a sanitizer build on a loaded machine can spend longer than that
  // loading the built-in root list before it sends them, and would find the connection closed.
  server_->set_read_timeout(std::chrono::seconds(60));
  port_ = server_->bind_to_any_port("127.0.0.1");
  check(port_ > 0, "binding the test server");
  // The socket listens from here on; requests wait in its backlog until the loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

TestServer::~TestServer() {
  if (thread_.joinable()) {
    // stop() only takes effect once the loop runs.
    while (!server_->is_running()) std::this_thread::yield();
    server_->stop();
    thread_.join();
  }
}

std::string TestServer::url(const std::string& path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

namespace {

// A listening socket on 127.0.0.1 at a free port; the port is stored in `port`.
int listen_on_loopback(int& port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listener >= 0, "listener socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "listener bind");
  check(listen(listener, 16) == 0, "listener listen");
  socklen_t length = sizeof address;
  check(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0, "listener port");
  port = ntohs(address.sin_port);
  return listener;
}

}  // namespace

TestProxy::TestProxy() {
  listener_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

TestProxy::~TestProxy() {
  // Wakes the blocked accept() with an error, which ends the loop.
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
  close(listener_);
}

std::vector<std::string> TestProxy::request_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void TestProxy::serve() {
  for (;;) {
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    const std::string_view answer = line.starts_with("CONNECT ")
                                        ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                        : "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
    (void)send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(connection);
  }
}

CannedServer::CannedServer(std::string answer) : answer_(std::move(answer)) {
  listener_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

CannedServer::~CannedServer() {
  shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept() with an error
  thread_.join();
  close(listener_);
}

std::string CannedServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void CannedServer::serve() {
  for (;;) {
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    // The whole request head is read first: closing with unread bytes would reset the
    // connection instead of ending it.
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    (void)send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    shutdown(connection, SHUT_WR);
    close(connection);
  }
}

namespace {
constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};
}

ProxyEnvironment::ProxyEnvironment() {
  for (const char* name : kProxyVariables) {
    const char* value = std::getenv(name);
    saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    unsetenv(name);
  }
}

ProxyEnvironment::~ProxyEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

void ProxyEnvironment::set(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

int unused_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  socklen_t length = sizeof address;
  check(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0, "port");
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace pellix::platform::http::testing
