// HTTP proxy client: one CONNECT request per stream (RFC 9110 section 9.3.6), with basic
// authentication when the line has a user name or password.
#include "common/text.h"
#include "outbound/carrier.h"
#include "outbound/outbound.h"
#include "outbound/stream_io.h"

namespace pellix::core::outbound {
namespace {

class HttpOutbound : public Outbound {
 public:
  HttpOutbound(std::string tag, const config::HttpOptions& options, net::Dialer& dialer)
      : tag_(std::move(tag)), carrier_(options.carrier, dialer) {
    if (!options.username.empty() || !options.password.empty())
      authorization_ = "Proxy-Authorization: Basic " + base64(options.username + ":" + options.password) + "\r\n";
  }

  const std::string& tag() const override { return tag_; }
  std::string_view type() const override { return "http"; }

  awaitable<std::unique_ptr<Stream>> connect(const Destination& to) override {
    std::unique_ptr<Stream> stream = co_await carrier_.connect();
    const std::string authority = to.to_string();
    // A name from a client or a sniffed handshake goes into the request line: nothing in it may
    // end the line or the header.
    for (char c : authority) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) throw CoreError("http: bad character in the target name");
    }
    const std::string request =
        "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + authorization_ + "\r\n";
    co_await stream->write(asio::buffer(request));
    HandshakeReader reader(*stream, "http");
    // "HTTP/1.1 200 Connection established"
    const auto head = co_await reader.http_head(transport::HttpHeadKind::response);
    if (!head) throw CoreError("http: not an HTTP proxy");
    if (head->status / 100 != 2) {
      throw CoreError("http: the proxy answered " + std::to_string(head->status) +
                      (head->status == 407 ? " (authentication required)" : ""));
    }
    co_return with_prefix(std::move(stream), reader.rest());
  }

  awaitable<std::unique_ptr<PacketConn>> listen_packet(const Destination&) override {
    throw CoreError("http: an HTTP proxy carries no UDP");
    co_return nullptr;
  }

 private:
  std::string tag_;
  Carrier carrier_;
  std::string authorization_;
};

}  // namespace

std::unique_ptr<Outbound> make_http_outbound(const std::string& tag, const config::HttpOptions& options,
                                             net::Dialer& dialer) {
  return std::make_unique<HttpOutbound>(tag, options, dialer);
}

}  // namespace pellix::core::outbound
