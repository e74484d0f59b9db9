#include "transport/http_head.h"

#include <gtest/gtest.h>

namespace pellix::core::transport {
namespace {

using Kind = HttpHeadKind;

// Heads as peers send them, each followed by bytes that are not the head's: every shorter piece
// of the head is "not yet", the whole is read, and what follows is left.
TEST(HttpHead, ReadsAHeadOnlyOnceItHasArrivedWhole) {
  struct Case {
    const char* what;
    Kind kind;
    std::string head;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"a proxy's answer to CONNECT", Kind::response, "HTTP/1.1 200 Connection established\r\n\r\n", "early bytes"},
      {"an upgrade", Kind::response,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       std::string("\x82\x05hello", 7)},
      {"a DoH answer with its body", Kind::response,
       "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: 4\r\n\r\n", "abcd"},
      {"a CONNECT request", Kind::request, "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", ""},
      {"a plain request with a large body", Kind::request,
       "POST http://example.com/up HTTP/1.0\r\nContent-Length: 10000000000\r\n\r\n", "first of the body"},
  };
  for (const Case& c : cases) {
    const std::string bytes = c.head + c.after;
    for (std::size_t n = 0; n < c.head.size(); ++n) {
      auto partial = parse_http_head(std::string_view(bytes).substr(0, n), c.kind, 16 * 1024);
      ASSERT_TRUE(partial) << c.what << " at " << n << ": " << partial.error().reason;
      EXPECT_FALSE(*partial) << c.what << " at " << n;
    }
    auto whole = parse_http_head(bytes, c.kind, 16 * 1024);
    ASSERT_TRUE(whole && *whole) << c.what << ": " << (whole ? "not yet" : whole.error().reason);
    EXPECT_EQ((*whole)->size, c.head.size()) << c.what;
  }
}

TEST(HttpHead, TellsTheStartLineAndFindsFieldsWhateverTheirCase) {
  auto response = parse_http_head(
      "HTTP/1.0 407 Proxy Authentication Required\r\nproxy-AUTHENTICATE:  Basic realm=\"x\" \r\nX-Two: 1\r\n"
      "x-two: 2\r\n\r\n",
      Kind::response, 1024);
  ASSERT_TRUE(response && *response);
  const HttpHead& head = **response;
  EXPECT_EQ(head.status, 407u);
  EXPECT_EQ(head.reason, "Proxy Authentication Required");
  EXPECT_EQ(head.version, 10u);
  EXPECT_EQ(head.field("Proxy-Authenticate"), "Basic realm=\"x\"");
  EXPECT_EQ(head.field("X-TWO"), "1");  // the first of two
  EXPECT_EQ(head.field("Content-Length"), std::nullopt);
  ASSERT_EQ(head.fields.size(), 3u);
  EXPECT_EQ(head.fields[0].name, "proxy-AUTHENTICATE");  // names as sent, for heads passed on
  EXPECT_EQ(head.fields[2].value, "2");

  auto request = parse_http_head("GET http://a.example/x?y HTTP/1.1\r\nHost: a.example\r\n\r\n", Kind::request, 1024);
  ASSERT_TRUE(request && *request);
  EXPECT_EQ((*request)->method, "GET");
  EXPECT_EQ((*request)->target, "http://a.example/x?y");
  EXPECT_EQ((*request)->version, 11u);
}

// A head is held to its limit whether it arrives whole or in pieces: a peer that never ends its
// head cannot make the reader buffer more.
TEST(HttpHead, RefusesHeadsOverTheLimit) {
  const std::string start = "HTTP/1.1 200 OK\r\nX: ";
  const std::size_t limit = 64;
  const std::string fits = start + std::string(limit - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), limit);
  auto at_limit = parse_http_head(fits + "body", Kind::response, limit);
  ASSERT_TRUE(at_limit && *at_limit);
  EXPECT_EQ((*at_limit)->size, limit);

  const std::string over = start + std::string(limit - start.size() - 3, 'a') + "\r\n\r\n";
  for (const std::string& bytes : {over, over.substr(0, limit), std::string(limit, 'a'), std::string(1 << 20, 'a')}) {
    auto parsed = parse_http_head(bytes, Kind::response, limit);
    ASSERT_FALSE(parsed) << bytes.size();
    EXPECT_TRUE(parsed.error().too_long) << bytes.size();
  }
  auto short_of_it = parse_http_head(std::string(limit - 1, 'a'), Kind::response, limit);
  ASSERT_TRUE(short_of_it);
  EXPECT_FALSE(*short_of_it);
}

TEST(HttpHead, RefusesWhatIsNoHttp1Head) {
  const std::vector<std::pair<Kind, std::string>> cases = {
      {Kind::response, "SSH-2.0-OpenSSH_9.2\r\n\r\n"},
      {Kind::response, "HTTP/2.0 200 OK\r\n\r\n"},
      {Kind::response, "HTTP/1.1 20 OK\r\n\r\n"},
      {Kind::response, "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n"},
      {Kind::response, "HTTP/1.1 200 OK\r\nX : space before the colon\r\n\r\n"},
      {Kind::response, "HTTP/1.1 200 OK\r\nX: a\x1b[2Jb\r\n\r\n"},
      {Kind::response, "HTTP/1.1 403 \x1b]0;owned\x07\r\n\r\n"},
      {Kind::response, "GET / HTTP/1.1\r\n\r\n"},
      {Kind::response, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n"},
      {Kind::request, "GET /\r\n\r\n"},
      {Kind::request, "GET http://a\x1b[2J.example/ HTTP/1.1\r\n\r\n"},
      {Kind::request, "G(E)T / HTTP/1.1\r\n\r\n"},
      {Kind::request, "HTTP/1.1 200 OK\r\n\r\n"},
      {Kind::request, "\r\n\r\n"},
  };
  for (const auto& [kind, bytes] : cases) {
    auto parsed = parse_http_head(bytes, kind, 1024);
    ASSERT_FALSE(parsed) << bytes;
    EXPECT_FALSE(parsed.error().too_long) << bytes;
    EXPECT_FALSE(parsed.error().reason.empty()) << bytes;
  }
}

}  // namespace
}  // namespace pellix::core::transport
