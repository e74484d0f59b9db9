#pragma once
// TLS client over any core Stream (a TCP socket, a proxy's tunnel, another TLS stream).
// OpenSSL works on memory buffers only; this stream moves the bytes between them and the
// stream underneath, so the handshake and the records ride on whatever carries them.
//
// Verification: the system's roots as OpenSSL finds them (SSL_CERT_FILE and SSL_CERT_DIR
// honoured), the certificate's name checked against the server name (an address checked as an
// address), unless `insecure`. The server name is sent as SNI unless it is an address literal.
#include <memory>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/types.h"
#include "config/config.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace pellix::core::transport {

class TlsStream : public Stream {
 public:
  // The protocol the server chose from the ALPN list ("h2", "http/1.1"); empty when none.
  virtual std::string_view alpn() const = 0;
};

class TlsConnector {
 public:
  // Loads the system's roots once; make one per process (after the environment is final).
  TlsConnector();
  ~TlsConnector();
  TlsConnector(const TlsConnector&) = delete;
  TlsConnector& operator=(const TlsConnector&) = delete;

  // Runs the handshake over `under` and returns the stream. The name checked and sent is
  // `tls.server_name`, or `server` when that is empty. `tls.alpn` is offered in its order.
  // Throws CoreError("tls: ...") on a failed handshake or verification.
  awaitable<std::unique_ptr<TlsStream>> connect(std::unique_ptr<Stream> under, const config::Tls& tls,
                                                std::string_view server) const;

 private:
  SSL_CTX* context_ = nullptr;
};

}  // namespace pellix::core::transport
