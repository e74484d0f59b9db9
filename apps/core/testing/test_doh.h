#pragma once
// A DNS-over-HTTPS server for tests: HTTP/2 (nghttp2's server side) when the client's ALPN
// offers "h2" and the server accepts it, HTTP/1.1 otherwise; each POST's body is handed to the
// responder, whose bytes go back as application/dns-message.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/test_tls.h"

namespace pellix::core::testing {

struct DohRequest {
  std::string alpn;
  std::string method;
  std::string path;
  std::string authority;  // :authority or Host
  std::string content_type;
  std::string body;
  std::string peer;  // the client's address
};

class DohTestServer {
 public:
  // Answers the DNS message in wire form; "" answers HTTP 500.
  using Responder = std::function<std::string(const std::string& query)>;

  DohTestServer(const TestCa& ca, Responder responder, std::vector<std::string> alpn = {"h2", "http/1.1"});
  DohTestServer(X509* certificate, EVP_PKEY* key, Responder responder, std::vector<std::string> alpn,
                const std::string& listen, int port, std::function<void(const DohRequest&)> on_request = {});

  int port() const { return server_->port(); }
  int connections() const { return server_->connections(); }
  std::vector<DohRequest> requests() const;
  std::vector<std::string> server_names() const { return server_->server_names(); }

 private:
  void serve(SSL* ssl, const std::string& alpn);
  void serve_h2(SSL* ssl, const std::string& peer);
  void serve_http1(SSL* ssl, const std::string& peer);
  std::string answer(DohRequest request);

  Responder responder_;
  std::function<void(const DohRequest&)> on_request_;
  mutable std::mutex mutex_;
  std::vector<DohRequest> requests_;
  std::unique_ptr<TlsTestServer> server_;
};

}  // namespace pellix::core::testing
