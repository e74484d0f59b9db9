#include "srs/srs.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "srs/testing/hostile_rule_sets.h"

namespace pellix::srs {
namespace {

using testing::zeros_file;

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

std::string file(std::string_view plain, char version = 1) { return std::string("SRS") + version + compress(plain); }

// The bytes as the core reads them, checked without our reader.
TEST(Srs, WriterLaysOutTheFormat) {
  const std::string bytes = write(domain_suffix_rule_set({"cn", "qq.com"}));
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("SRS\x01", 4));
  const std::string expected =
      std::string("\x01\x00\x04\x02", 4) + "\x09(^|\\.)cn$" + "\x0e(^|\\.)qq\\.com$" + std::string("\xff\x00", 2);
  EXPECT_EQ(uncompress_all(bytes.substr(4)), expected);
}

TEST(Srs, RoundTripsLongStringsManyValuesAndSeveralRules) {
  RuleSet rule_set;
  Item many{kDomainRegex, {}};
  for (int i = 0; i < 300; ++i) many.values.push_back(std::string(std::size_t(i), char('a' + i % 26)));
  rule_set.rules.push_back(Rule{.items = {many, Item{kDomainKeyword, {"", "baidu"}}}});
  rule_set.rules.push_back(Rule{.items = {Item{kProcessName, {"x"}}}, .invert = true});
  rule_set.rules.push_back(Rule{});
  auto back = read(write(rule_set));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, rule_set);
}

// Every value shape: numbers, flags, address sets, the domain matcher's trie,
// logical rules.
TEST(Srs, RoundTripsEveryItemTypeAndLogicalRules) {
  const RuleSet set = testing::every_item_type();
  auto back = read(write(set));
  ASSERT_TRUE(back) << back.error().message;
  // The trie gives its entries back in its own order.
  RuleSet sorted = *back;
  for (Item& item : sorted.rules[0].items) {
    std::ranges::sort(item.domains, {}, &DomainEntry::name);
  }
  RuleSet expected = set;
  for (Item& item : expected.rules[0].items) std::ranges::sort(item.domains, {}, &DomainEntry::name);
  EXPECT_EQ(sorted, expected);
}

// The domain matcher's bytes as the format lays them out, checked without our
// reader: names reversed in a trie, level order, labels ascending, a 0 bit per
// label and a 1 bit per node, bits from each word's low end, then a leaf bit
// per node; suffixes end in a marker label.
TEST(Srs, WriterLaysOutTheDomainMatcher) {
  const std::string bytes =
      write(RuleSet{.rules = {Rule{.items = {Item{.type = kDomain,
                                                  .domains = {{DomainEntry::Kind::exact, "ab"},
                                                              {DomainEntry::Kind::name_or_below, "b"}}}}}}});
  // Keys "ba" and "b\n": root -b-> 1; node 1 -\n-> 2, -a-> 3. Label bits: root
  // 0 1, node 1 0 0 1, nodes 2 and 3 1 1: 0b1110010 = 0x72. Leaves: nodes 2 and
  // 3: 0b1100 = 0x0C.
  std::string expected("\x01\x00\x02\x00", 4);
  expected += std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x0c", 9);
  expected += std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x72", 9);
  expected += std::string(
      "\x03"
      "b\na",
      4);
  expected += std::string("\xff\x00", 2);
  EXPECT_EQ(uncompress_all(bytes.substr(4)), expected);
  auto back = read(bytes);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->rules[0].items[0].domains.size(), 2u);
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
  const std::string kEnd("\xff\x00", 2);
  std::vector<Case> cases = {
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
      {"logical rule", file(std::string("\x01\x01\x01\x01", 4) + rule + "\x01"), std::nullopt},
      {"logical mode 2", file(std::string("\x01\x01\x02\x01", 4) + rule + "\x00"), Kind::malformed},
      {"logical rule cut short", file(std::string("\x01\x01\x00\x02", 4) + rule + "\x00"), Kind::malformed},
      {"port list cut short", file(std::string("\x01\x00\x09\x02\x01\xbb\x00", 7)), Kind::malformed},
      {"flag item", file(std::string("\x01\x00\x13\xff\x00", 5)), std::nullopt},
      {"address set version 1", file(std::string("\x01\x00\x06\x01", 4) + std::string(8, '\0') + kEnd),
       Kind::malformed},
      {"address range of 5 bytes",
       file(std::string("\x01\x00\x06\x00", 4) + std::string(7, '\0') + "\x01\x05" + std::string(5, '\1') + "\x05" +
            std::string(5, '\2') + kEnd),
       Kind::malformed},
      {"address range mixing families",
       file(std::string("\x01\x00\x06\x00", 4) + std::string(7, '\0') + "\x01\x04" + std::string(4, '\1') + "\x10" +
            std::string(16, '\2') + kEnd),
       Kind::malformed},
      {"address range backwards",
       file(std::string("\x01\x00\x06\x00", 4) + std::string(7, '\0') + "\x01\x04" + std::string(4, '\2') + "\x04" +
            std::string(4, '\1') + kEnd),
       Kind::malformed},
      // A trie whose bitmap names a parent before any node made it, and one
      // whose bitmap ends early.
      {"domain matcher, parent out of order",
       file(std::string("\x01\x00\x02\x00\x00\x01", 6) + std::string(7, '\0') + "\x05" +
            "\x01"
            "a" +
            kEnd),
       Kind::malformed},
      {"domain matcher, bitmap cut short",
       file(std::string("\x01\x00\x02\x00\x00\x01", 6) + std::string(7, '\0') + "\x02" +
            "\x02"
            "ab" +
            kEnd),
       Kind::malformed},
      {"domain matcher, marker inside a name",
       file(std::string("\x01\x00\x02\x00\x00\x01", 6) + std::string(7, '\0') + "\x1a" + "\x02\na" + kEnd),
       Kind::malformed},
      {"empty domain matcher",
       file(std::string("\x01\x00\x02\x00\x00\x01", 6) + std::string(7, '\0') + "\x01" + std::string(1, '\0') + kEnd),
       std::nullopt},
      {"item type 85", file(std::string("\x01\x00\x55\x00\xff\x00", 6)), Kind::unsupported},
      {"AdGuard domain item", file(std::string("\x01\x00\x10\x00\xff\x00", 6)), Kind::unsupported},
  };
  // Patterns and port ranges are the matcher's to judge (match_test); the rest
  // is the reader's.
  for (const testing::HostileFile& f : testing::hostile_rule_sets()) cases.push_back({f.what, f.bytes, f.reader});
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

// A small file whose stream unpacks to far more than any rule set: the reader
// stops at its bound instead of inflating it all, and a file within the bound
// reads as before.
TEST(Srs, InflatingStopsAtTheBound) {
  const std::string one = write(domain_suffix_rule_set({"cn"}));
  const std::size_t plain_size = 1 + 1 + 1 + 1 + 1 + 9 + 2;  // count, rule, item, values, length, pattern, end
  EXPECT_TRUE(read(one, Limits{.plain_bytes = plain_size}));
  auto over = read(one, Limits{.plain_bytes = plain_size - 1});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ReadError::Kind::malformed);

  // 64 MiB of one repeated byte in about 64 KiB: a rule count varint, then
  // filler.
  const std::string bomb = file(std::string(64 << 20, '\x01'));
  ASSERT_LT(bomb.size(), 100'000u);
  auto bounded = read(bomb, Limits{.plain_bytes = 1 << 20});
  ASSERT_FALSE(bounded);
  EXPECT_NE(bounded.error().message.find("1048576"), std::string::npos) << bounded.error().message;
}

TEST(Srs, StopsInflatingPastItsLimit) {
  // A few hundred kilobytes that claim 300 MiB.
  auto result = read(zeros_file(300));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find(std::to_string(Limits{}.plain_bytes)), std::string::npos)
      << result.error().message;
}

// Each bound, met exactly and then passed by one, names itself in the reason.
TEST(Srs, EachLimitHoldsAtItsValueAndRefusesOneMore) {
  Rule logical{.logical = true};
  logical.rules = {Rule{.items = {Item{kDomainKeyword, {"abc"}}}}};
  const RuleSet set{
      .rules = {Rule{.items = {Item{kDomainKeyword, {"ab", "cd", "ef"}}, Item{kDomainRegex, {"^x+$"}}}}, logical}};
  const std::string bytes = write(set);
  struct Case {
    const char* what;
    Limits at;
    Limits over;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"rules", {.rules = 3}, {.rules = 2}, "more than 2 rules"},
      {"depth", {.depth = 1}, {.depth = 0}, "nested more than 0 deep"},
      {"items", {.items = 3}, {.items = 2}, "more than 2 items"},
      {"values", {.values = 5}, {.values = 4}, "more than 4 values"},
      {"value bytes", {.value_bytes = 13}, {.value_bytes = 12}, "more than 12 bytes"},
      {"string bytes", {.string_bytes = 3}, {.string_bytes = 2}, "a string longer than 2 bytes"},
      {"pattern bytes", {.pattern_bytes = 4}, {.pattern_bytes = 3}, "a pattern longer than 3 bytes"},
      {"patterns", {.patterns = 1}, {.patterns = 0}, "more than 0 patterns"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(read(bytes, c.at)) << c.what;
    auto over = read(bytes, c.over);
    ASSERT_FALSE(over) << c.what;
    EXPECT_NE(over.error().message.find(c.reason), std::string::npos) << c.what << ": " << over.error().message;
  }
}

// A trie's labels count as it is read, before any name is made from them.
TEST(Srs, TrieLabelsAreBoundedBeforeTheirNamesAreMade) {
  // Three labels: "a", then "\n" and "b" below it.
  const std::string bytes =
      write(RuleSet{.rules = {Rule{.items = {Item{.type = kDomain,
                                                  .domains = {{DomainEntry::Kind::name_or_below, "a"},
                                                              {DomainEntry::Kind::exact, "ba"}}}}}}});
  EXPECT_TRUE(read(bytes, Limits{.trie_labels = 3}));
  auto over = read(bytes, Limits{.trie_labels = 2});
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message.find("more than 2 labels"), std::string::npos) << over.error().message;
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
