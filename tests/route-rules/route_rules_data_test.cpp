// The installation data in packages/route-rules: the route list passes the program's own check,
// both rule files count as ready, the rule set reads back to the domain list it was written from,
// and the builder makes a configuration from the three files as shipped.
#include <gtest/gtest.h>

#include "engine/config/config.h"
#include "platform/utf8.h"
#include "srs/srs.h"
#include "store/rules/rules.h"
#include "testing/test_support.h"

namespace pellix {
namespace {
namespace fs = std::filesystem;
using test_support::read_file;

const fs::path kPackages = fs::path(PELLIX_SOURCE_ROOT) / "packages";
const fs::path kRules = kPackages / "route-rules/sing-box";

std::vector<std::string> shipped_domains() {
  const Json root = Json::parse(read_file(kPackages / "route-rules/domestic-domains.json"));
  return root.at("domainSuffix").get<std::vector<std::string>>();
}

TEST(ShippedRouteRules, RouteListPassesTheCheck) {
  const std::string text = read_file(kRules / "chnroutes.txt");
  EXPECT_TRUE(platform::utf8::is_valid(text));
  EXPECT_TRUE(rules::validate_chnroutes(text));
  EXPECT_TRUE(text.starts_with("# ")) << "the header naming source and date";
}

TEST(ShippedRouteRules, BothFilesCountAsReady) { EXPECT_TRUE(rules::rules_ready(kRules)); }

TEST(ShippedRouteRules, RuleSetReadsBackToTheDomainList) {
  auto rule_set = srs::read(read_file(kRules / "geosite-cn.srs"));
  ASSERT_TRUE(rule_set) << rule_set.error().message;
  ASSERT_EQ(rule_set->rules.size(), 1u);
  const srs::Rule& rule = rule_set->rules[0];
  EXPECT_FALSE(rule.invert);
  ASSERT_EQ(rule.items.size(), 1u);
  EXPECT_EQ(rule.items[0].type, srs::kDomainRegex);
  std::vector<std::string> suffixes;
  for (const std::string& pattern : rule.items[0].values) {
    auto suffix = srs::suffix_of_pattern(pattern);
    ASSERT_TRUE(suffix) << pattern;
    suffixes.push_back(*suffix);
  }
  const std::vector<std::string> domains = shipped_domains();
  EXPECT_EQ(suffixes, domains);
  EXPECT_NE(std::find(domains.begin(), domains.end(), "cn"), domains.end());
}

TEST(ShippedRouteRules, BuilderTakesTheShippedFiles) {
  test_support::PrivateHome home("pellix-shipped");
  platform::AppPaths paths;
  paths.identifier = "com.quendor.kelo.ruvuvazuduz";
  paths.resource_dir = kPackages;  // holds route-rules/ as the installation folder does
  const Json line = {{"outbounds", {{{"tag", "proxy"}, {"type", "socks"}}}}};
  auto config = engine::build_singbox_config(paths, built_in_settings(), line, true);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ((*config)["route"]["rules"][0]["domain_suffix"], Json(shipped_domains()));
  EXPECT_GT((*config)["route"]["rules"][1]["ip_cidr"].size(), 1000u);
}

}  // namespace
}  // namespace pellix
