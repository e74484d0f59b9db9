#include "platform/net/net.h"

#include <gtest/gtest.h>

namespace pellix::platform::net {
namespace {

TEST(Net, LiteralsParseAndPrintBack) {
  const struct {
    const char* text;
    const char* printed;  // nullptr: not an address
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::1", "::1"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"FE80:0:0:0:0:0:0:1", "fe80::1"},
      {"127.1", nullptr},  // shorthand forms are the URL parser's business, not this one's
      {"0x7f.0.0.1", nullptr},
      {"[::1]", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = parse_ip(c.text);
    ASSERT_EQ(address.has_value(), c.printed != nullptr);
    if (address) {
      EXPECT_EQ(to_string(*address), c.printed);
    }
  }
  EXPECT_FALSE(parse_ip(std::string_view("1.2.3.4\0junk", 12)));
  EXPECT_EQ(parse_ip("10.1.2.3"), IpAddress::v4(10, 1, 2, 3));
}

TEST(Net, LookupOfALiteralAndOfNoName) {
  auto loopback = lookup_host("127.0.0.1", 80);
  ASSERT_TRUE(loopback) << loopback.error();
  EXPECT_EQ(*loopback, std::vector<IpAddress>{IpAddress::v4(127, 0, 0, 1)});
  // Refused before the resolver is asked (a name with a NUL would be cut short there).
  EXPECT_FALSE(lookup_host("", 443));
  EXPECT_FALSE(lookup_host(std::string_view("127.0.0.1\0evil", 14), 443));
}

}  // namespace
}  // namespace pellix::platform::net
