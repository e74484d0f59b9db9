#pragma once
// Local fixtures for the HTTP client's tests: servers on 127.0.0.1 (cpp-httplib, plain and TLS),
// the shared test certificate authority, a counting proxy, and the proxy variables cleared.
#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_tls.h"

namespace pellix::platform::http::testing {

// The root and server certificate of the test CA both programs' suites share, for "localhost",
// "pinned.test", "other.test" and 127.0.0.1. Made fresh for every test run, so no system store
// knows the root.
class TestCa : public ::pellix::core::testing::TestCa {
 public:
  TestCa() : ::pellix::core::testing::TestCa({"localhost", "pinned.test", "other.test", "127.0.0.1"}) {}
};

// A cpp-httplib server listening on 127.0.0.1 (any free port) from construction to destruction.
// Register handlers on server() before calling start().
class TestServer {
 public:
  TestServer();                        // plain HTTP
  explicit TestServer(const TestCa&);  // HTTPS with the CA's server certificate
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& server() { return *server_; }
  void start();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path (or https).
  std::string url(const std::string& path) const;
  // Requests handled so far (counted by handlers that call count()).
  void count() { ++requests_; }
  int requests() const { return requests_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

// A stand-in proxy on 127.0.0.1 that records each request's first line and answers it itself:
// a plain request with 200 and the body "proxied", a CONNECT with 403 (no tunnel is opened).
class TestProxy {
 public:
  TestProxy();
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> request_lines() const;

 private:
  void serve();

  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// A server on 127.0.0.1 that answers every connection with the same bytes, whatever was asked,
// and then closes it: for answers that no server library would send (broken framing).
class CannedServer {
 public:
  explicit CannedServer(std::string answer);
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;

 private:
  void serve();

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Clears every proxy variable for its lifetime and puts the old values back afterwards.
class ProxyEnvironment {
 public:
  ProxyEnvironment();
  ~ProxyEnvironment();
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

  void set(const std::string& name, const std::string& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A TCP port on 127.0.0.1 that nothing listens on (bound, then closed).
int unused_port();

}  // namespace pellix::platform::http::testing
