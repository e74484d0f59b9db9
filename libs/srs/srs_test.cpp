#include "srs/srs.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace pellix::srs {
namespace {

std::string compress(std::string_view plain) {
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                      plain.size(), 6),
            Z_OK);
  out.resize(size);
  return out;
}

std::string uncompress_all(std::string_view stream) {
  std::string out(1 << 20, '\0');
  uLongf size = out.size();
  EXPECT_EQ(::uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(stream.data()),
                         stream.size()),
            Z_OK);
  out.resize(size);
  return out;
}

// A rule-set header and a zlib stream of `mebibytes` MiB of zero bytes, made without holding them.
std::string zeros_file(int mebibytes) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  const std::string chunk(1 << 20, '\0');
  std::string out = "SRS\x01";
  char buffer[1 << 16];
  for (int i = 0; i <= mebibytes; ++i) {
    const bool last = i == mebibytes;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = last ? 0 : uInt(chunk.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

std::string file(std::string_view plain, char version = 1) { return std::string("SRS") + version + compress(plain); }

// The bytes as the core reads them, checked without our reader.
TEST(Srs, WriterLaysOutTheFormat) {
  const std::string bytes = write(domain_suffix_rule_set({"cn", "qq.com"}));
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("SRS\x01", 4));
  const std::string expected = std::string("\x01\x00\x04\x02", 4) + "\x09(^|\\.)cn$" + "\x0e(^|\\.)qq\\.com$" +
                               std::string("\xff\x00", 2);
  EXPECT_EQ(uncompress_all(bytes.substr(4)), expected);
}

TEST(Srs, RoundTripsLongStringsManyValuesAndSeveralRules) {
  RuleSet rule_set;
  Item many{kDomainRegex, {}};
  for (int i = 0; i < 300; ++i) many.values.push_back(std::string(std::size_t(i), char('a' + i % 26)));
  rule_set.rules.push_back(Rule{{many, Item{kDomainKeyword, {"", "baidu"}}}, false});
  rule_set.rules.push_back(Rule{{Item{kProcessName, {"x"}}}, true});
  rule_set.rules.push_back(Rule{{}, false});
  auto back = read(write(rule_set));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, rule_set);
}

TEST(Srs, TellsBrokenFilesFromUnknownParts) {
  using Kind = ReadError::Kind;
  const std::string rule = std::string("\x00\x04\x01\x01x\xff\x00", 7);
  const std::string good = file("\x01" + rule);
  std::string bad_checksum = good;
  bad_checksum.back() ^= 1;
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<Kind> error;
  };
  const std::vector<Case> cases = {
      {"good", good, std::nullopt},
      {"later version", file("\x01" + rule, 3), std::nullopt},
      {"empty", "", Kind::malformed},
      {"other magic", "SRT\x01" + compress("\x01" + rule), Kind::malformed},
      {"version 0", file("\x01" + rule, 0), Kind::malformed},
      {"not zlib", std::string("SRS\x01", 4) + "\x01" + rule, Kind::malformed},
      {"truncated stream", good.substr(0, good.size() - 5), Kind::malformed},
      {"bad checksum", bad_checksum, Kind::malformed},
      {"bytes after the stream", good + "x", Kind::malformed},
      {"more rules than bytes", file("\x09" + rule), Kind::malformed},
      {"string runs past the end", file(std::string("\x01\x00\x04\x01\x05x\xff\x00", 8)), Kind::malformed},
      {"no final byte", file(std::string("\x01\x00\x04\x01\x01x", 6)), Kind::malformed},
      {"invert byte 2", file(std::string("\x01\x00\xff\x02", 4)), Kind::malformed},
      {"unknown rule type", file(std::string("\x01\x07\xff\x00", 4)), Kind::malformed},
      {"bytes after the last rule", file("\x01" + rule + "z"), Kind::malformed},
      {"varint beyond 64 bits", file(std::string(11, '\xff')), Kind::malformed},
      {"logical rule", file(std::string("\x01\x01\x00\x00\x00", 5)), Kind::unsupported},
      {"domain matcher item", file(std::string("\x01\x00\x02\x00\xff\x00", 6)), Kind::unsupported},
      {"address set item", file(std::string("\x01\x00\x06\x00\xff\x00", 6)), Kind::unsupported},
  };
  for (const Case& c : cases) {
    auto result = read(c.bytes);
    if (!c.error) {
      EXPECT_TRUE(result) << c.what << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().kind, *c.error) << c.what << ": " << result.error().message;
    }
  }
}

// A small file whose stream unpacks to far more than any rule set: the reader stops at its
// bound instead of inflating it all, and a file within the bound reads as before.
TEST(Srs, InflatingStopsAtTheBound) {
  const std::string one = write(domain_suffix_rule_set({"cn"}));
  const std::size_t plain_size = 1 + 1 + 1 + 1 + 1 + 9 + 2;  // count, rule, item, values, length, pattern, end
  EXPECT_TRUE(read(one, plain_size));
  auto over = read(one, plain_size - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ReadError::Kind::malformed);

  // 64 MiB of one repeated byte in about 64 KiB: a rule count varint, then filler.
  const std::string bomb = file(std::string(64 << 20, '\x01'));
  ASSERT_LT(bomb.size(), 100'000u);
  auto bounded = read(bomb, 1 << 20);
  ASSERT_FALSE(bounded);
  EXPECT_NE(bounded.error().message.find("1048576"), std::string::npos) << bounded.error().message;
}

TEST(Srs, StopsInflatingPastItsLimit) {
  // A few hundred kilobytes that claim 300 MiB.
  auto result = read(zeros_file(300), std::size_t{256} << 20);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("268435456"), std::string::npos) << result.error().message;
}

TEST(Srs, SuffixPatternsReadBack) {
  for (const char* suffix : {"cn", "qq.com", "xn--fiqs8s", "58.com", "a-b.c-d.e"}) {
    EXPECT_EQ(suffix_of_pattern(suffix_pattern(suffix)), suffix);
  }
  EXPECT_EQ(suffix_pattern("qq.com"), "(^|\\.)qq\\.com$");
  for (const char* other : {"", "(^|\\.)$", "qq\\.com$", "(^|\\.)qq.com$", "(^|\\.)q*q$", "^qq\\.com$"}) {
    EXPECT_FALSE(suffix_of_pattern(other)) << other;
  }
}

}  // namespace
}  // namespace pellix::srs
