#include "sniff/sniff.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>

namespace pellix::core::sniff {
namespace {

// The first flight of a real OpenSSL client (TLS 1.3 ClientHello with key shares, ALPN and the
// server name as given, or none).
std::string client_hello(const char* server_name) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  if (server_name != nullptr) SSL_set_tlsext_host_name(ssl.get(), server_name);
  static const unsigned char alpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl.get(), alpn, sizeof alpn);
  SSL_set_connect_state(ssl.get());
  SSL_do_handshake(ssl.get());
  std::string flight(BIO_ctrl_pending(out), '\0');
  BIO_read(out, flight.data(), static_cast<int>(flight.size()));
  return flight;
}

// The same handshake message cut into records of at most `size` bytes, as some clients and
// middleboxes send it.
std::string split_records(const std::string& flight, std::size_t size) {
  const std::string message = flight.substr(5);
  std::string out;
  for (std::size_t at = 0; at < message.size(); at += size) {
    const std::string piece = message.substr(at, size);
    out += '\x16';
    out += flight.substr(1, 2);
    out += static_cast<char>(piece.size() >> 8);
    out += static_cast<char>(piece.size() & 0xFF);
    out += piece;
  }
  return out;
}

TEST(Sniff, ReadsTheServerNameOfAClientHello) {
  const std::string whole = client_hello("WWW.Example.com");
  const std::string split = split_records(whole, 50);
  for (const std::string& flight : {whole, split}) {
    const SniffResult found = sniff_domain(flight);
    EXPECT_EQ(found.status, SniffStatus::found);
    EXPECT_EQ(found.domain, "www.example.com");
    // Followed by application bytes it still reads the same.
    EXPECT_EQ(sniff_domain(flight + "\x17\x03\x03\x00\x10").domain, "www.example.com");
    // Every cut-off start is worth waiting on.
    for (std::size_t n = 0; n < flight.size(); ++n) {
      ASSERT_EQ(sniff_domain(flight.substr(0, n)).status, SniffStatus::need_more) << n << " of " << flight.size();
    }
  }
}

TEST(Sniff, GivesUpOnWhatNamesNoDomain) {
  std::string server_hello = client_hello("example.com");
  server_hello[5] = 2;  // handshake type ServerHello
  const std::pair<const char*, std::string> cases[] = {
      {"ClientHello without a server name", client_hello(nullptr)},
      {"ClientHello naming an address", client_hello("192.0.2.7")},
      {"other handshake message", server_hello},
      {"SSH banner", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"},
      {"handshake type with an SSL 2 version", std::string("\x16\x02\x00\x00\x05hello", 10)},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\nUser-Agent: w3m\r\n\r\n"},
      {"Host is an IPv4 address", "GET / HTTP/1.1\r\nHost: 10.1.2.3:8080\r\n\r\n"},
      {"Host is an IPv6 literal", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n"},
      {"not a method", "HELLO world\r\n"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
  };
  for (const auto& [label, bytes] : cases) {
    EXPECT_EQ(sniff_domain(bytes).status, SniffStatus::none) << label;
  }
}

TEST(Sniff, ReadsTheHostOfAnHttpRequest) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.COM:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n", "example.com"},
      {"POST /api HTTP/1.1\r\nContent-Length: 2\r\nhost:\tshop.example.org.\r\n\r\n{}", "shop.example.org"},
      {"CONNECT a.example:443 HTTP/1.1\nHOST: a.example:443\n\n", "a.example"},
  };
  for (const auto& [request, host] : cases) {
    const SniffResult found = sniff_domain(request);
    EXPECT_EQ(found.status, SniffStatus::found) << request;
    EXPECT_EQ(found.domain, host);
  }
  for (const char* prefix : {"G", "GE", "GET", "GET / HTTP/1.1", "GET / HTTP/1.1\r\nHost: exa", "HE"}) {
    EXPECT_EQ(sniff_domain(prefix).status, SniffStatus::need_more) << prefix;
  }
  // A head that never ends is given up on.
  EXPECT_EQ(sniff_domain("GET / HTTP/1.1\r\nX-Long: " + std::string(20000, 'a')).status, SniffStatus::none);
}

}  // namespace
}  // namespace pellix::core::sniff
