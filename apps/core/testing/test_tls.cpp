#include "testing/test_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace pellix::core::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* make_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  check(X509_add_ext(certificate, extension, -1) == 1, "adding an extension");
  X509_EXTENSION_free(extension);
}

X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                       const std::string& alt_names) {
  X509* certificate = X509_new();
  check(certificate != nullptr, "certificate");
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 7L * 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_extension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(certificate, certificate, NID_subject_key_identifier, "hash");
  } else {
    add_extension(certificate, issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(certificate, issuer, NID_ext_key_usage, "serverAuth");
    add_extension(certificate, issuer, NID_subject_alt_name, alt_names);
    add_extension(certificate, issuer, NID_authority_key_identifier, "keyid");
  }
  check(X509_sign(certificate, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return certificate;
}

bool is_address(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

TestCa::TestCa(std::vector<std::string> names) {
  root_key_ = make_key();
  root_ = make_certificate(root_key_, "Pellix Test Root", nullptr, nullptr, 1, "");
  std::string alt;
  for (const std::string& name : names) {
    if (!alt.empty()) alt += ',';
    alt += (is_address(name) ? "IP:" : "DNS:") + name;
  }
  server_key_ = make_key();
  server_certificate_ =
      make_certificate(server_key_, names.empty() ? "server" : names.front().c_str(), root_, root_key_, 2, alt);
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, root_) == 1, "PEM output");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  root_pem_.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);

  std::random_device random;
  root_file_ = std::filesystem::temp_directory_path() / ("pellix-test-root-" + std::to_string(random()) + ".pem");
  std::ofstream(root_file_) << root_pem_;
}

TestCa::~TestCa() {
  std::error_code ignored;
  std::filesystem::remove(root_file_, ignored);
  X509_free(server_certificate_);
  EVP_PKEY_free(server_key_);
  X509_free(root_);
  EVP_PKEY_free(root_key_);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TlsTestServer::TlsTestServer(const TestCa& ca, Handler handler, std::vector<std::string> alpn)
    : TlsTestServer(ca.server_certificate(), ca.server_key(), std::move(handler), std::move(alpn)) {}

TlsTestServer::TlsTestServer(X509* certificate, EVP_PKEY* key, Handler handler, std::vector<std::string> alpn,
                             const std::string& listen, int port)
    : handler_(std::move(handler)) {
  // A client that goes away mid-answer must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  for (const std::string& protocol : alpn) {
    alpn_wire_.push_back(static_cast<unsigned char>(protocol.size()));
    alpn_wire_.insert(alpn_wire_.end(), protocol.begin(), protocol.end());
  }
  context_ = SSL_CTX_new(TLS_server_method());
  check(context_ != nullptr, "server context");
  check(SSL_CTX_use_certificate(context_, certificate) == 1, "server certificate");
  check(SSL_CTX_use_PrivateKey(context_, key) == 1, "server key");
  if (!alpn_wire_.empty()) {
    SSL_CTX_set_alpn_select_cb(
        context_,
        [](SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in, unsigned int in_length,
           void* arg) -> int {
          auto* self = static_cast<TlsTestServer*>(arg);
          unsigned char* selected = nullptr;
          // Server preference: our list first, the client's second.
          if (SSL_select_next_proto(&selected, out_length, self->alpn_wire_.data(),
                                    static_cast<unsigned int>(self->alpn_wire_.size()), in,
                                    in_length) != OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_NOACK;
          }
          *out = selected;
          return SSL_TLSEXT_ERR_OK;
        },
        this);
  }

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listener_ >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  check(inet_pton(AF_INET, listen.c_str(), &address.sin_addr) == 1, "listen address");
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  check(::listen(listener_, 64) == 0, "listen");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsTestServer::~TlsTestServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& worker : workers_) worker.join();
  SSL_CTX_free(context_);
}

std::vector<std::string> TlsTestServer::server_names() const {
  std::lock_guard lock(mutex_);
  return server_names_;
}

void TlsTestServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsTestServer::serve(int fd) {
  ++connections_;
  SSL* ssl = SSL_new(context_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    {
      std::lock_guard lock(mutex_);
      server_names_.push_back(sni != nullptr ? sni : "");
    }
    const unsigned char* selected = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl, &selected, &length);
    const std::string alpn = selected != nullptr ? std::string(reinterpret_cast<const char*>(selected), length) : "";
    try {
      handler_(ssl, alpn);
    } catch (const std::exception&) {
    }
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

bool ssl_read_exact(SSL* ssl, void* data, std::size_t n) {
  auto* p = static_cast<unsigned char*>(data);
  while (n > 0) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl, p, n, &got) != 1) return false;
    p += got;
    n -= got;
  }
  return true;
}

bool ssl_write_all(SSL* ssl, const void* data, std::size_t n) {
  std::size_t written = 0;
  return n == 0 || SSL_write_ex(ssl, data, n, &written) == 1;
}

}  // namespace pellix::core::testing
