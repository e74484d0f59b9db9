// Known answers from the documents the protocols build on: RFC 4648 (Base64), RFC 6455 (the
// WebSocket accept value), FIPS 180-4 (SHA-224, Trojan's password hash), the CRC-32 check value
// and the FNV-1a reference values (VMess's auth id and header check), RFC 4122's UUID form.
#include <gtest/gtest.h>

#include "common/text.h"
#include "outbound/tls_family_io.h"
#include "outbound/trojan.h"
#include "outbound/vmess.h"
#include "transport/ws.h"

namespace pellix::core {
namespace {

TEST(Vectors, Base64OfRfc4648SectionTen) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64(in), out);
    std::string unpadded = out;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64_url(in), unpadded);
  }
  // The URL-safe alphabet's two letters of its own.
  EXPECT_EQ(base64_url("\xfb\xff"), "-_8");
  EXPECT_EQ(base64("\xfb\xff"), "+/8=");
}

TEST(Vectors, TrojanKeyIsTheHexSha224OfThePassword) {
  EXPECT_EQ(outbound::trojan_key("abc"), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  EXPECT_EQ(outbound::trojan_key(""), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
}

TEST(Vectors, TrojanHeaderAndDatagramLayout) {
  const std::string key(56, 'k');
  const std::string connect = outbound::trojan_request(key, 1, Destination::from_name("example.com", 443));
  EXPECT_EQ(connect, key +
                         "\r\n\x01\x03\x0b"
                         "example.com"
                         "\x01\xbb\r\n");
  const std::string packet =
      outbound::trojan_packet(Destination::from_address(asio::ip::make_address("10.0.0.1"), 53), "hi");
  EXPECT_EQ(packet, std::string("\x01\x0a\x00\x00\x01\x00\x35\x00\x02\r\nhi", 13));
}

TEST(Vectors, ChecksumsOfVmess) {
  EXPECT_EQ(outbound::crc32_ieee("123456789"), 0xCBF43926u);
  EXPECT_EQ(outbound::fnv1a32(""), 0x811C9DC5u);
  EXPECT_EQ(outbound::fnv1a32("a"), 0xE40C292Cu);
  EXPECT_EQ(outbound::fnv1a32("foobar"), 0xBF9CF968u);
}

TEST(Vectors, UserIdsInTheirUuidForms) {
  const std::optional<outbound::Uuid> canonical = config::parse_uuid("b831381d-6324-4d53-ad4f-8cda48b30811");
  ASSERT_TRUE(canonical);
  EXPECT_EQ((*canonical)[0], 0xb8);
  EXPECT_EQ((*canonical)[15], 0x11);
  EXPECT_EQ(config::parse_uuid("B831381D63244D53AD4F8CDA48B30811"), canonical);
  for (const char* bad : {"", "b831381d-6324-4d53-ad4f-8cda48b3081", "b831381d-6324-4d53-ad4f-8cda48b308111",
                          "b831381d6-324-4d53-ad4f-8cda48b30811", "g831381d-6324-4d53-ad4f-8cda48b30811"}) {
    EXPECT_FALSE(config::parse_uuid(bad)) << bad;
  }
}

TEST(Vectors, VmessRequestHasTheAeadHeaderLayout) {
  // auth id (16) + sealed length (2 + 16) + nonce (8) + sealed header (its length + 16). The
  // header for an IPv4 target is 1 + 16 + 16 + 1 + 1 + 1 + 1 + 1 + 2 + 1 + 4 + padding + 4.
  const outbound::Uuid user = *config::parse_uuid("b831381d-6324-4d53-ad4f-8cda48b30811");
  const outbound::VmessRequest r =
      outbound::vmess_request(outbound::vmess_cmd_key(user), outbound::VmessSecurity::aes_128_gcm, 1,
                              Destination::from_address(asio::ip::make_address("10.0.0.1"), 80), 1700000000);
  const std::size_t fixed = 1 + 16 + 16 + 1 + 1 + 1 + 1 + 1 + 2 + 1 + 4 + 4;
  ASSERT_GE(r.wire.size(), 16 + 18 + 8 + fixed + 16);
  EXPECT_LE(r.wire.size(), 16 + 18 + 8 + fixed + 15 + 16);
  EXPECT_EQ(r.body_key.size(), 16u);
  EXPECT_EQ(r.body_iv.size(), 16u);
  // Each request is fresh: auth ids never repeat.
  const outbound::VmessRequest again =
      outbound::vmess_request(outbound::vmess_cmd_key(user), outbound::VmessSecurity::aes_128_gcm, 1,
                              Destination::from_address(asio::ip::make_address("10.0.0.1"), 80), 1700000000);
  EXPECT_NE(r.wire.substr(0, 16), again.wire.substr(0, 16));
}

}  // namespace
}  // namespace pellix::core
