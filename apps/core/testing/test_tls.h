#pragma once
// Test fixtures for TLS on loopback: a certificate authority made fresh for the run (so no
// system store knows it), and a TLS server on 127.0.0.1 whose connections a test handles. The
// one test CA of both programs: the desktop's HTTP suites use it too, so it needs OpenSSL alone.
#include <openssl/ssl.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellix::core::testing {

// A root and a server certificate it signed for the given DNS names and addresses.
class TestCa {
 public:
  explicit TestCa(std::vector<std::string> names = {"localhost", "doh.test", "127.0.0.1"});
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& root_pem() const { return root_pem_; }
  // The root written to a file of its own (for SSL_CERT_FILE); removed with the object.
  const std::filesystem::path& root_file() const { return root_file_; }
  X509* server_certificate() const { return server_certificate_; }
  EVP_PKEY* server_key() const { return server_key_; }

 private:
  EVP_PKEY* root_key_ = nullptr;
  X509* root_ = nullptr;
  EVP_PKEY* server_key_ = nullptr;
  X509* server_certificate_ = nullptr;
  std::string root_pem_;
  std::filesystem::path root_file_;
};

// Sets an environment variable for its lifetime and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A TLS server on 127.0.0.1 (a free port), one thread per connection. `alpn` lists what the
// server accepts, in its order of preference; the handler gets the accepted connection and the
// protocol chosen ("" when none). Connections still open at destruction are cut.
class TlsTestServer {
 public:
  using Handler = std::function<void(SSL* ssl, const std::string& alpn)>;
  TlsTestServer(const TestCa& ca, Handler handler, std::vector<std::string> alpn = {});
  // With a certificate and key of the caller's, on the given IPv4 address and port (0: any).
  TlsTestServer(X509* certificate, EVP_PKEY* key, Handler handler, std::vector<std::string> alpn,
                const std::string& listen = "127.0.0.1", int port = 0);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }
  // The server name each client sent (SNI), "" when it sent none.
  std::vector<std::string> server_names() const;

 private:
  void accept_loop();
  void serve(int fd);

  SSL_CTX* context_ = nullptr;
  Handler handler_;
  std::vector<unsigned char> alpn_wire_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::vector<std::string> server_names_;
  std::thread acceptor_;
};

// Reads exactly n bytes from a blocking SSL connection (false at its end).
bool ssl_read_exact(SSL* ssl, void* data, std::size_t n);
bool ssl_write_all(SSL* ssl, const void* data, std::size_t n);

}  // namespace pellix::core::testing
