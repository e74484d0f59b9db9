#include "engine/config/config.h"

#include <gtest/gtest.h>

#include "engine/config/messages.h"
#include "testing/test_support.h"

namespace pellix::engine {
namespace {
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

constexpr const char* kIdentifier = "com.quendor.kelo.ruvuvazuduz";
const fs::path kTestData = fs::path(PELLIX_SOURCE_ROOT) / "apps/desktop/native/engine/config/testdata";

// A route list of `count` networks as published: a header, CRLF endings, padding, a duplicate.
std::string route_list(std::size_t count) {
  std::string text = "# China IPv4 routes\r\n#\r\n\r\n \t1.0.1.0/24 \r\n1.0.1.0/24\n   \n";
  for (std::size_t i = 2; i < count; ++i) {
    text += "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\n";
  }
  return text;
}

// A line as the account service delivers one: the proxy outbound plus the line's own direct
// and DNS outbounds, which the builder replaces.
const Json kLine = Json::parse(R"({
  "id": "hk-1", "name": "香港 1", "region": "HK", "proxyTag": "proxy",
  "outbounds": [
    {"type": "vless", "tag": "proxy", "server": "hk1.example.net", "server_port": 443,
     "uuid": "2b4e8f0a-3c1d-4e5f-9a7b-6c8d9e0f1a2b", "flow": "xtls-rprx-vision",
     "tls": {"server_name": "hk1.example.net", "enabled": true, "utls": {"fingerprint": "chrome", "enabled": true}}},
    {"type": "direct", "tag": "direct"},
    {"type": "dns", "tag": "dns-out"}
  ]
})");

class BuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.identifier = kIdentifier;
    paths_.resource_dir = root_ / "install";
    write_file(install() / "domestic-domains.json", R"({"domainSuffix": ["cn", "baidu.com", "qq.com"]})");
    write_file(install() / "sing-box/chnroutes.txt", route_list(1000));
    settings_.domestic_doh_server = "doh.domestic.test";
    settings_.foreign_doh_server = "192.0.2.53";
    settings_.foreign_doh_tls_name = "doh.foreign.test";
  }

  fs::path install() const { return root_ / "install/route-rules"; }
  fs::path rules() const { return root_ / "data" / kIdentifier / "rules"; }

  Result<Json> build(const Json& node, bool smart = true) {
    return build_singbox_config(paths_, settings_, node, smart);
  }
  // The error text of a build that must fail.
  std::string error_of(const Json& node, bool smart = true) {
    auto built = build(node, smart);
    return built ? std::string("(built)") : built.error();
  }

  test_support::PrivateHome home_{"pellix-config"};
  const fs::path root_ = home_.path();
  platform::AppPaths paths_;
  Settings settings_;
};

// The whole written file, every key order and value, for smart routing on and off.
TEST_F(BuilderTest, WholeConfigurationMatchesTheGoldenFiles) {
  write_file(rules() / "geosite-cn.srs", std::string(2048, 's'));
  auto smart = build(kLine, true);
  ASSERT_TRUE(smart) << smart.error();
  std::string text = smart->dump(2);
  const std::string rules_path = rules().string();
  text.replace(text.find(rules_path), rules_path.size(), "@RULES@");
  EXPECT_EQ(text, read_file(kTestData / "connection-smart.json"));

  fs::remove_all(root_ / "data");
  auto plain = build(kLine, false);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->dump(2), read_file(kTestData / "connection-plain.json"));
  EXPECT_FALSE(fs::exists(root_ / "data"));  // smart routing off touches no file
}

TEST_F(BuilderTest, TwoCallsGiveTheSameText) {
  write_file(rules() / "geosite-cn.srs", std::string(4096, 's'));
  auto first = build(kLine), second = build(kLine);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->dump(2), second->dump(2));
}

TEST_F(BuilderTest, SmartRoutingOffNeedsNoFolderAtAll) {
  test_support::ScopedEnv no_home("HOME", std::nullopt), no_data("XDG_DATA_HOME", std::nullopt);
  paths_.resource_dir.clear();
  auto plain = build(kLine, false);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ((*plain)["route"]["rules"].size(), 1u);
}

// Which outbounds are kept, and what the proxy tag becomes.
TEST_F(BuilderTest, ProxyTagAndOutboundFilter) {
  struct Case {
    const char* what;
    Json node;
    std::string tag;  // route.final and the detour of "proxy-dns"; empty: the build fails
    Json outbounds;   // without the built-in direct outbound
  };
  const Json vless = {{"tag", "proxy"}, {"type", "vless"}};
  const std::vector<Case> cases = {
      {"exact tag", {{"proxyTag", "proxy"}, {"outbounds", {{{"tag", "Proxy"}}}}}, "", nullptr},
      {"no proxyTag", {{"outbounds", {vless}}}, "proxy", {vless}},
      {"non-string proxyTag", {{"proxyTag", 7}, {"outbounds", {vless}}}, "proxy", {vless}},
      {"proxyTag null", {{"proxyTag", nullptr}, {"outbounds", {vless}}}, "proxy", {vless}},
      {"tag direct",
       {{"proxyTag", "direct"}, {"outbounds", {{{"tag", "direct"}, {"type", "direct"}}}}},
       "direct",
       Json::array()},
      {"proxy of type dns",
       {{"proxyTag", "resolver"}, {"outbounds", {{{"tag", "resolver"}, {"type", "dns"}}}}},
       "resolver",
       Json::array()},
      {"filter and copy",
       {{"proxyTag", "p"},
        {"outbounds",
         {"text",
          7,
          {{"tag", "p"}},
          {{"tag", "dns-out"}},
          {{"tag", "d2"}, {"type", "direct"}},
          {{"tag", "x"}, {"type", "DNS"}},
          {{"tag", "Direct"}},
          nullptr}}},
       "p",
       {"text",
        7,
        {{"tag", "p"}},
        {{"tag", "d2"}, {"type", "direct"}},
        {{"tag", "x"}, {"type", "DNS"}},
        {{"tag", "Direct"}},
        nullptr}},
      {"tag not a string", {{"proxyTag", "7"}, {"outbounds", {{{"tag", 7}}}}}, "", nullptr},
      {"empty outbounds", {{"outbounds", Json::array()}}, "", nullptr},
      {"outbounds not an array", {{"outbounds", vless}}, "", nullptr},
      {"no outbounds", {{"proxyTag", "proxy"}}, "", nullptr},
      {"node not an object", Json::array({vless}), "", nullptr},
  };
  for (const Case& c : cases) {
    // Smart routing off: nothing is read; smart routing on: the checks come before any file.
    for (bool smart : {false, true}) {
      if (c.tag.empty() && smart) paths_.resource_dir = root_ / "nowhere";
      auto built = build(c.node, smart);
      paths_.resource_dir = root_ / "install";
      if (c.tag.empty()) {
        ASSERT_FALSE(built) << c.what;
        EXPECT_EQ(built.error(), messages::kNoProxyOutbound) << c.what;
        continue;
      }
      ASSERT_TRUE(built) << c.what << ": " << built.error();
      EXPECT_EQ((*built)["route"]["final"], c.tag) << c.what;
      EXPECT_EQ((*built)["dns"]["servers"][2]["detour"], c.tag) << c.what;
      Json expected = c.outbounds;
      expected.push_back({{"tag", "direct"}, {"type", "direct"}});
      EXPECT_EQ((*built)["outbounds"], expected) << c.what;
    }
  }
}

TEST_F(BuilderTest, DomesticDomainsFile) {
  struct Case {
    std::string content;  // empty: no file
    std::string error;    // empty: built, with `domains`
    Json domains;
  };
  const std::vector<Case> cases = {
      {"", "找不到资源文件：route-rules/domestic-domains.json", nullptr},
      {R"({"domainSuffix": ["cn", 1, null, "", "cn", {"a": "b"}, "qq.com"]})", "", {"cn", "", "cn", "qq.com"}},
      {" \n{\"domainSuffix\": []}\r\n\t", "", Json::array()},
      {R"({"domainSuffix": [1, 2]})", "", Json::array()},
      {R"(["cn"])", std::string(messages::kDomainsInvalid), nullptr},
      {R"({"domainSuffix": "cn"})", std::string(messages::kDomainsInvalid), nullptr},
      {R"({"suffixes": ["cn"]})", std::string(messages::kDomainsInvalid), nullptr},
  };
  for (const Case& c : cases) {
    fs::remove(install() / "domestic-domains.json");
    if (!c.content.empty()) write_file(install() / "domestic-domains.json", c.content);
    auto built = build(kLine);
    if (!c.error.empty()) {
      EXPECT_EQ(built ? std::string("(built)") : built.error(), c.error) << c.content;
      continue;
    }
    ASSERT_TRUE(built) << c.content << ": " << built.error();
    EXPECT_EQ((*built)["route"]["rules"][0]["domain_suffix"], c.domains) << c.content;
    EXPECT_EQ((*built)["dns"]["rules"][0]["domain_suffix"], c.domains) << c.content;
  }

  // The JSON reader's own text, and a NUL byte that would hide trailing garbage.
  write_file(install() / "domestic-domains.json", R"({"domainSuffix": []} x)");
  EXPECT_TRUE(error_of(kLine).starts_with("[json.exception.parse_error")) << error_of(kLine);
  write_file(install() / "domestic-domains.json", std::string("{\"domainSuffix\": []}\0 x", 23));
  EXPECT_EQ(error_of(kLine), messages::kJsonNulByte);
  // The reader would skip a byte-order mark; only white space may stand before the value.
  write_file(install() / "domestic-domains.json",
             "\xEF\xBB\xBF"
             R"({"domainSuffix": ["cn"]})");
  EXPECT_EQ(error_of(kLine), messages::kJsonByteOrderMark);
  write_file(install() / "domestic-domains.json",
             " \r\n\t"
             R"({"domainSuffix": ["cn"]})"
             "\n");
  EXPECT_TRUE(build(kLine));
  fs::remove(install() / "domestic-domains.json");
  fs::create_directory(install() / "domestic-domains.json");
  EXPECT_EQ(error_of(kLine), std::make_error_code(std::errc::is_a_directory).message());
}

// The rules folder's route list wins whenever it exists, even when it is bad; only a missing
// one falls back to the installation copy.
TEST_F(BuilderTest, RouteListChoice) {
  const std::string invalid(messages::kRouteListInvalid);
  struct Case {
    const char* what;
    std::optional<std::string> in_rules;  // nullopt: no file
    std::string error;                    // empty: built from the file named by `from_rules`
    bool from_rules = false;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "", false},
      {"valid", "# ours\n10.9.0.0/16\n" + route_list(1000), "", true},
      {"999 networks", route_list(999), invalid},
      {"empty", "", invalid},
      {"comments only", "# a\n# b\n\n", invalid},
      {"not UTF-8 even in a comment", "# \xFF\n" + route_list(1000), invalid},
  };
  for (const Case& c : cases) {
    fs::remove_all(rules() / "chnroutes.txt");
    if (c.in_rules) write_file(rules() / "chnroutes.txt", *c.in_rules);
    auto built = build(kLine);
    if (!c.error.empty()) {
      EXPECT_EQ(built ? std::string("(built)") : built.error(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(built) << c.what << ": " << built.error();
    const Json& networks = (*built)["route"]["rules"][1]["ip_cidr"];
    EXPECT_EQ(networks[0], c.from_rules ? "10.9.0.0/16" : "1.0.1.0/24") << c.what;
  }

  fs::remove_all(rules() / "chnroutes.txt");
  fs::create_symlink(rules() / "gone.txt", rules() / "chnroutes.txt");  // dangling: missing
  EXPECT_TRUE(build(kLine));
  fs::remove(rules() / "chnroutes.txt");
  fs::create_directory(rules() / "chnroutes.txt");  // there, but unreadable
  EXPECT_EQ(error_of(kLine), invalid);
  fs::remove(rules() / "chnroutes.txt");
  fs::remove(install() / "sing-box/chnroutes.txt");
  EXPECT_EQ(error_of(kLine), "找不到资源文件：route-rules/sing-box/chnroutes.txt");
}

TEST_F(BuilderTest, RuleSetFromTwoThousandFortyEightBytes) {
  for (std::size_t size : {0, 2047, 2048}) {
    fs::remove_all(rules() / "geosite-cn.srs");
    if (size > 0) write_file(rules() / "geosite-cn.srs", std::string(size, 's'));
    auto built = build(kLine);
    ASSERT_TRUE(built) << built.error();
    const bool present = size >= 2048;
    EXPECT_EQ((*built)["route"]["rule_set"].size(), present ? 1u : 0u) << size;
    EXPECT_EQ((*built)["route"]["rules"].size(), present ? 4u : 3u) << size;
    EXPECT_EQ((*built)["dns"]["rules"].size(), present ? 2u : 1u) << size;
  }
  fs::remove(rules() / "geosite-cn.srs");
  fs::create_directory(rules() / "geosite-cn.srs");
  write_file(rules() / "geosite-cn.srs" / "x", std::string(4096, 's'));
  auto built = build(kLine);
  ASSERT_TRUE(built);
  EXPECT_TRUE((*built)["route"]["rule_set"].empty());
}

TEST(ReadRuleLines, TrimsDropsAndKeepsDuplicates) {
  EXPECT_EQ(read_rule_lines(" a \r\n\n#b\n\t#c\r\nd\xE3\x80\x80\na\n \n"), (std::vector<std::string>{"a", "d", "a"}));
  EXPECT_EQ(read_rule_lines("x\ny"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(read_rule_lines("\n\n").empty());
}

}  // namespace
}  // namespace pellix::engine
