#include "srs/match.h"

#include <gtest/gtest.h>

#include "srs/testing/hostile_rule_sets.h"

namespace pellix::srs {
namespace {

using testing::plain_rule;
using testing::strings;
using testing::v4_range;

Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  Address out;
  out.size = 4;
  out.bytes[0] = a, out.bytes[1] = b, out.bytes[2] = c, out.bytes[3] = d;
  return out;
}

Address mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  Address out;
  out.size = 16;
  out.bytes[10] = 0xFF, out.bytes[11] = 0xFF;
  out.bytes[12] = a, out.bytes[13] = b, out.bytes[14] = c, out.bytes[15] = d;
  return out;
}

Matcher compiled(const RuleSet& set) {
  auto m = Matcher::compile(set);
  EXPECT_TRUE(m) << m.error();
  return std::move(*m);
}

TEST(Matcher, LoadsEveryFixtureAsTheReaderAndCompilerJudgeIt) {
  for (const testing::HostileFile& f : testing::hostile_rule_sets()) {
    auto loaded = load(f.bytes);
    EXPECT_EQ(loaded.has_value(), f.accepted) << f.what << ": " << (loaded ? "" : loaded.error());
  }
}

// Each item kind against the facts it needs; a rule holds when every condition
// does.
TEST(Matcher, EachItemKindMatchesItsFacts) {
  RuleSet set;
  set.rules.push_back(plain_rule({Item{.type = kDomain,
                                       .domains = {{DomainEntry::Kind::exact, "Exact.Example"},
                                                   {DomainEntry::Kind::name_or_below, "cn"},
                                                   {DomainEntry::Kind::ends_with, ".below.example"},
                                                   {DomainEntry::Kind::ends_with, "tail.example"}}}}));
  set.rules.push_back(plain_rule({strings(kDomainKeyword, {"TaoBao"})}));
  set.rules.push_back(plain_rule({strings(kDomainRegex, {"^img[0-9]+\\.static\\.net$", "(^|\\.)qq\\.com$"})}));
  set.rules.push_back(
      plain_rule({Item{.type = kIpCidr,
                       .ranges = {v4_range({1, 0, 1, 0}, {1, 0, 1, 255}), v4_range({1, 0, 2, 0}, {1, 0, 2, 127}),
                                  v4_range({1, 0, 1, 128}, {1, 0, 1, 130})}}}));
  // A domain condition joined with a port condition.
  set.rules.push_back(plain_rule({strings(kDomainKeyword, {"portal"}), Item{.type = kPort, .numbers = {443}},
                                  strings(kPortRange, {"8000:8080"})}));
  set.rules.push_back(plain_rule({strings(kDomainKeyword, {"udp-only"}), strings(kNetwork, {"udp"})}));
  const Matcher m = compiled(set);

  struct Case {
    const char* what;
    Facts facts;
    bool match;
  };
  const std::vector<Case> cases = {
      {"exact", {.domain = "exact.example"}, true},
      {"below an exact name", {.domain = "a.exact.example"}, false},
      {"suffix itself", {.domain = "cn"}, true},
      {"below the suffix", {.domain = "www.gov.cn"}, true},
      {"a name ending in the suffix's letters", {.domain = "xcn"}, false},
      {"dotted ends-with: below", {.domain = "a.below.example"}, true},
      {"dotted ends-with: the name itself", {.domain = "below.example"}, false},
      {"raw ends-with", {.domain = "mytail.example"}, true},
      {"keyword", {.domain = "world.taobao.com"}, true},
      {"pattern", {.domain = "img12.static.net"}, true},
      {"pattern miss", {.domain = "img.static.net"}, false},
      {"suffix pattern", {.domain = "mail.qq.com"}, true},
      {"address in a range", {.address = v4(1, 0, 1, 77)}, true},
      {"address in a merged range", {.address = v4(1, 0, 2, 127)}, true},
      {"address past the ranges", {.address = v4(1, 0, 2, 128)}, false},
      {"IPv4-mapped address", {.address = mapped(1, 0, 1, 1)}, true},
      {"no address, no name", {}, false},
      {"portal on 443", {.domain = "portal.example", .port = 443}, true},
      {"portal on 8080", {.domain = "portal.example", .port = 8080}, true},
      {"portal on 80", {.domain = "portal.example", .port = 80}, false},
      {"portal, port unknown", {.domain = "portal.example"}, false},
      {"udp-only over udp", {.domain = "udp-only.example", .network = "udp"}, true},
      {"udp-only over tcp", {.domain = "udp-only.example", .network = "tcp"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(m.matches(c.facts), c.match) << c.what;
}

// Items nothing here can know stay unknown: an inverted process rule matches
// nothing, a rule that is false whatever the process is says so when inverted,
// and logical rules follow.
TEST(Matcher, UnknowableItemsNeverTurnIntoAMatch) {
  const Rule process = plain_rule({strings(kProcessName, {"curl"})});
  const Rule cn_and_process = plain_rule(
      {Item{.type = kDomain, .domains = {{DomainEntry::Kind::name_or_below, "cn"}}}, strings(kProcessName, {"curl"})});
  auto inverted = [](Rule r) {
    r.invert = !r.invert;
    return r;
  };
  auto logical = [](bool any, std::vector<Rule> rules, bool invert = false) {
    Rule r{.logical = true, .any = any, .invert = invert};
    r.rules = std::move(rules);
    return r;
  };
  const Rule cn = plain_rule({Item{.type = kDomain, .domains = {{DomainEntry::Kind::name_or_below, "cn"}}}});
  struct Case {
    const char* what;
    Rule rule;
    const char* domain;
    bool match;
  };
  const std::vector<Case> cases = {
      {"process", process, "a.cn", false},
      {"not process", inverted(process), "a.cn", false},
      {"cn and process, a .cn name", cn_and_process, "a.cn", false},
      {"not (cn and process), a .cn name", inverted(cn_and_process), "a.cn", false},
      {"not (cn and process), another name", inverted(cn_and_process), "example.org", true},
      {"cn or process, a .cn name", logical(true, {cn, process}), "a.cn", true},
      {"cn or process, another name", logical(true, {cn, process}), "example.org", false},
      {"not (cn or process), another name", logical(true, {cn, process}, true), "example.org", false},
      {"cn and not process", logical(false, {cn, inverted(process)}), "a.cn", false},
      {"not (cn and process) as a logical rule", logical(false, {cn, process}, true), "example.org", true},
      {"a rule without items", plain_rule({}), "a.cn", false},
      {"a rule without items, inverted", plain_rule({}, true), "a.cn", false},
      {"a port unknown in a DNS question, inverted", plain_rule({Item{.type = kPort, .numbers = {53}}}, true), "a.cn",
       false},
  };
  for (const Case& c : cases) {
    const Matcher m = compiled(RuleSet{.rules = {c.rule}});
    EXPECT_EQ(m.matches(Facts{.domain = c.domain}), c.match) << c.what;
  }
}

// A pattern that backtracks exponentially in a backtracking engine, against
// names up to the longest a name can be: each answer is linear in the name's
// length.
TEST(Matcher, PatternsRunInLinearTime) {
  const Matcher m = compiled(RuleSet{.rules = {plain_rule({strings(kDomainRegex, {"^(a|aa)+$", "^(a+)+b$"})})}});
  for (std::size_t n : {41u, 100u, 252u}) {
    EXPECT_FALSE(m.matches(Facts{.domain = std::string(n, 'a') + "c"})) << n;
    EXPECT_TRUE(m.matches(Facts{.domain = std::string(n, 'a') + "b"})) << n;
    EXPECT_TRUE(m.matches(Facts{.domain = std::string(n + 1, 'a')})) << n;
  }
}

TEST(Matcher, NamesLongerThan253BytesMatchNothing) {
  const Matcher m = compiled(RuleSet{
      .rules = {plain_rule({strings(kDomainKeyword, {"a"})}), plain_rule({strings(kDomainKeyword, {"zzz"})}, true)}});
  EXPECT_TRUE(m.matches(Facts{.domain = std::string(253, 'a')}));
  EXPECT_FALSE(m.matches(Facts{.domain = std::string(254, 'a')}));
  // Not even an inverted rule that any other name would satisfy.
  EXPECT_FALSE(m.matches(Facts{.domain = std::string(60'000, 'b')}));
}

TEST(Matcher, RefusesWhatItCannotMatchWithTheReason) {
  struct Case {
    const char* what;
    Item item;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"back-reference", strings(kDomainRegex, {"(a)\\1"}), "bad domain pattern"},
      {"unbalanced", strings(kDomainRegex, {"(a"}), "bad domain pattern"},
      {"port range backwards", strings(kPortRange, {"2000:1000"}), "bad port range"},
      {"port range without colon", strings(kSourcePortRange, {"80"}), "bad port range"},
      {"port range of a colon", strings(kPortRange, {":"}), "bad port range"},
      {"port past 65535", strings(kPortRange, {"1:65536"}), "bad port range"},
  };
  for (const Case& c : cases) {
    auto m = Matcher::compile(RuleSet{.rules = {plain_rule({c.item})}});
    ASSERT_FALSE(m) << c.what;
    EXPECT_NE(m.error().find(c.reason), std::string::npos) << c.what << ": " << m.error();
  }
}

}  // namespace
}  // namespace pellix::srs
