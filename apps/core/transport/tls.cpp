#include "transport/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/log.h"

namespace pellix::core::transport {
namespace {

std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The most one fill reads from the stream underneath, and the most plaintext sealed into records
// before they are sent.
constexpr std::size_t kFillSize = 64 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;

// The shared state of one TLS stream. It outlives the stream object while a detached
// close_notify is still being written (shutdown_send), so it is held by shared_ptr.
struct TlsState : std::enable_shared_from_this<TlsState> {
  TlsState(Executor executor, std::unique_ptr<Stream> under_stream) : under(std::move(under_stream)), turn(executor) {
    turn.expires_at(asio::steady_timer::time_point::max());
  }
  ~TlsState() {
    if (ssl != nullptr) SSL_free(ssl);  // frees both BIOs too
  }

  std::unique_ptr<Stream> under;
  SSL* ssl = nullptr;
  BIO* network_in = nullptr;   // bytes from the peer, for OpenSSL to read
  BIO* network_out = nullptr;  // bytes OpenSSL wrote, for the peer
  bool peer_eof = false;
  bool closed = false;
  bool flushing = false;
  asio::steady_timer turn;  // wakes writers waiting for their turn to flush
  std::string alpn;
  std::unique_ptr<char[]> in;  // what fill reads, made at the first read
  std::vector<char> out;       // what flush sends
  std::string read_failure;    // why a read failed after handing over what came before it

  // Writes out whatever OpenSSL has produced, including what is added while it runs. Reader and
  // writer both flush (a read can produce a key-update answer); one flush at a time keeps the
  // record bytes in order.
  awaitable<void> flush() {
    while (flushing) {
      boost::system::error_code ignored;
      co_await turn.async_wait(asio::redirect_error(use_awaitable, ignored));
    }
    flushing = true;
    struct Release {
      TlsState* state;
      ~Release() {
        state->flushing = false;
        state->turn.cancel();
      }
    } release{this};
    // Everything pending in one write: a batch of records is one send, not one per record.
    while (BIO_ctrl_pending(network_out) > 0) {
      // Grown, never shrunk: no fill of fresh bytes at every flush.
      const std::size_t pending = BIO_ctrl_pending(network_out);
      if (out.size() < pending) out.resize(std::max<std::size_t>(pending, 16 * 1024 + 512));
      const int n = BIO_read(network_out, out.data(), static_cast<int>(out.size()));
      if (n <= 0) break;
      co_await under->write(asio::buffer(out.data(), static_cast<std::size_t>(n)));
    }
  }

  // Reads more of the peer's bytes into OpenSSL; sets peer_eof at the end of the stream.
  awaitable<void> fill() {
    // As much as the stream has, up to a few records: one read then feeds several SSL_reads.
    if (!in) in = std::make_unique_for_overwrite<char[]>(kFillSize);
    const std::size_t n = co_await under->read_some(asio::buffer(in.get(), kFillSize));
    if (n == 0) {
      peer_eof = true;
      co_return;
    }
    BIO_write(network_in, in.get(), static_cast<int>(n));
  }

  awaitable<void> handshake(const std::string& name) {
    for (;;) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl);
      const int error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      const std::string reason = error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ ? "" : openssl_reason();
      if (error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ) {
        co_await flush();
      } else {
        // An alert for the peer (a failed verification) is in the output: send it if the peer
        // still listens; the reason below is what matters.
        try {
          co_await flush();
        } catch (const std::exception&) {
        }
      }
      if (error == SSL_ERROR_NONE) break;
      if (error == SSL_ERROR_WANT_READ) {
        if (peer_eof) throw CoreError(fmt::format("tls: {} closed the connection during the handshake", name));
        co_await fill();
        continue;
      }
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        throw CoreError(
            fmt::format("tls: certificate of {} not accepted: {}", name, X509_verify_cert_error_string(verify)));
      }
      throw CoreError(fmt::format("tls: handshake with {} failed: {}", name, reason));
    }
    const unsigned char* selected = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl, &selected, &length);
    if (selected != nullptr) alpn.assign(reinterpret_cast<const char*>(selected), length);
  }

  // Hands over every record already received that fits, not one record a call: servers often
  // send small records (a few KiB), and the relay above pays a write for each read it gets.
  awaitable<std::size_t> read_some(asio::mutable_buffer buffer) {
    if (buffer.size() == 0) co_return 0;
    if (!read_failure.empty()) throw CoreError("tls: read failed: " + read_failure);
    auto* data = static_cast<char*>(buffer.data());
    std::size_t total = 0;
    for (;;) {
      if (closed) throw CoreError("tls: stream closed");
      std::size_t got = 0;
      ERR_clear_error();
      const int r = SSL_read_ex(ssl, data + total, buffer.size() - total, &got);
      const int error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      const std::string reason =
          error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ || error == SSL_ERROR_ZERO_RETURN ? ""
                                                                                                    : openssl_reason();
      // What a read produces (a key-update answer) goes out with a flush already running, if
      // there is one: waiting for its turn here could wait on a writer that waits on the peer,
      // which waits for us to read.
      if (!flushing && BIO_ctrl_pending(network_out) > 0) co_await flush();
      if (error == SSL_ERROR_NONE) {
        total += got;
        if (total == buffer.size()) co_return total;
        continue;
      }
      // What was read goes first; an end or a failure shows at the next call (OpenSSL keeps a
      // received close_notify; a failure's reason is kept here, as the error queue is not).
      if (total > 0) {
        if (error != SSL_ERROR_ZERO_RETURN && error != SSL_ERROR_WANT_READ) read_failure = reason;
        co_return total;
      }
      if (error == SSL_ERROR_ZERO_RETURN) co_return 0;  // the peer's close_notify
      if (error == SSL_ERROR_WANT_READ) {
        // Many servers end with a bare TCP close; the protocol above (lengths, framing) tells a
        // cut-off message from a whole one, so this is an end of stream, not an error.
        if (peer_eof) co_return 0;
        co_await fill();
        continue;
      }
      throw CoreError("tls: read failed: " + reason);
    }
  }

  awaitable<void> write(asio::const_buffer buffer) {
    const char* data = static_cast<const char*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
      if (closed) throw CoreError("tls: stream closed");
      // Records of up to 16 KiB, flushed a batch at a time, so a large write neither piles up
      // in memory before it moves nor costs a send per record.
      for (std::size_t batch = 0; left > 0 && batch < kWriteBatch;) {
        const std::size_t piece = std::min<std::size_t>(left, 16 * 1024);
        std::size_t written = 0;
        ERR_clear_error();
        if (SSL_write_ex(ssl, data, piece, &written) != 1) throw CoreError("tls: write failed: " + openssl_reason());
        data += written;
        left -= written;
        batch += written;
      }
      co_await flush();
    }
  }
};

// A coroutine function, not a capturing lambda: its parameter lives in its own frame, where
// a lambda's captures would die with the closure object before the coroutine ends.
awaitable<void> send_close_notify(std::shared_ptr<TlsState> state) {
  co_await state->flush();
  state->under->shutdown_send();
}

class TlsStreamImpl final : public TlsStream {
 public:
  explicit TlsStreamImpl(std::shared_ptr<TlsState> state) : state_(std::move(state)) {}
  ~TlsStreamImpl() override { close(); }

  std::string_view alpn() const override { return state_->alpn; }
  awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override { return state_->read_some(buffer); }
  awaitable<void> write(asio::const_buffer buffer) override { return state_->write(buffer); }

  void shutdown_send() override {
    if (state_->closed || shutdown_sent_) return;
    shutdown_sent_ = true;
    ERR_clear_error();
    SSL_shutdown(state_->ssl);  // queues close_notify; the peer's own comes through read_some
    // The alert goes out after any write in progress; the state lives until it has.
    asio::co_spawn(state_->turn.get_executor(), send_close_notify(state_), [](std::exception_ptr) {});
  }

  void close() override {
    if (state_->closed) return;
    state_->closed = true;
    state_->under->close();
    state_->turn.cancel();
  }

 private:
  std::shared_ptr<TlsState> state_;
  bool shutdown_sent_ = false;
};

bool is_address(const std::string& name) {
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

TlsConnector::TlsConnector() {
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) throw CoreError("tls: cannot create a context: " + openssl_reason());
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  SSL_CTX_set_options(context_, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  // Reads SSL_CERT_FILE / SSL_CERT_DIR, else the system's bundle and directory.
  if (SSL_CTX_set_default_verify_paths(context_) != 1) {
    log::warn("tls: cannot load the system's root certificates: {}", openssl_reason());
  }
}

TlsConnector::~TlsConnector() { SSL_CTX_free(context_); }

awaitable<std::unique_ptr<TlsStream>> TlsConnector::connect(std::unique_ptr<Stream> under, const config::Tls& tls,
                                                            std::string_view server) const {
  const std::string name = tls.server_name.empty() ? std::string(server) : tls.server_name;
  if (name.empty()) throw CoreError("tls: no server name");
  auto state = std::make_shared<TlsState>(co_await asio::this_coro::executor, std::move(under));
  state->ssl = SSL_new(context_);
  if (state->ssl == nullptr) throw CoreError("tls: " + openssl_reason());
  state->network_in = BIO_new(BIO_s_mem());
  state->network_out = BIO_new(BIO_s_mem());
  if (state->network_in == nullptr || state->network_out == nullptr) {
    BIO_free(state->network_in);
    BIO_free(state->network_out);
    throw CoreError("tls: out of memory");
  }
  // An empty input buffer means "wait for more", never "end of stream".
  BIO_set_mem_eof_return(state->network_in, -1);
  SSL_set_bio(state->ssl, state->network_in, state->network_out);
  // Records are taken from the input buffer as many at a time as fit OpenSSL's read buffer, not
  // each with a read for its header and another for its body.
  SSL_set_read_ahead(state->ssl, 1);
  SSL_set_connect_state(state->ssl);

  if (is_address(name)) {
    // RFC 6066: no SNI for an address; the certificate must name the address itself.
    if (!tls.insecure) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(state->ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(state->ssl, name.c_str());
    if (!tls.insecure) {
      SSL_set_hostflags(state->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(state->ssl, name.c_str());
    }
  }
  if (tls.insecure) SSL_set_verify(state->ssl, SSL_VERIFY_NONE, nullptr);

  if (!tls.alpn.empty()) {
    std::vector<unsigned char> wire;
    for (const std::string& protocol : tls.alpn) {
      if (protocol.empty() || protocol.size() > 255) throw CoreError("tls: bad ALPN protocol name");
      wire.push_back(static_cast<unsigned char>(protocol.size()));
      wire.insert(wire.end(), protocol.begin(), protocol.end());
    }
    if (SSL_set_alpn_protos(state->ssl, wire.data(), static_cast<unsigned int>(wire.size())) != 0) {
      throw CoreError("tls: cannot set ALPN");
    }
  }

  try {
    co_await state->handshake(name);
  } catch (const boost::system::system_error& e) {
    // The stream underneath failed (a reset, a refused proxy tunnel): say so as a TLS failure.
    state->under->close();
    throw CoreError(fmt::format("tls: handshake with {} failed: {}", name, e.code().message()));
  } catch (...) {
    state->under->close();
    throw;
  }
  co_return std::make_unique<TlsStreamImpl>(std::move(state));
}

}  // namespace pellix::core::transport
