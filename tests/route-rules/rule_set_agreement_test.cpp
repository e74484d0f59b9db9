// The desktop's updater and the core judge a rule-set file by the same code: every hostile file,
// and the shipped one, is installed by the one exactly when the other starts on it. Were they to
// differ, a rules update would install a file the core refuses, and smart routing would stop
// starting until the next update.
#include <gtest/gtest.h>

#include "route/rule_set.h"
#include "srs/testing/hostile_rule_sets.h"
#include "store/rules/rules.h"
#include "testing/test_support.h"

namespace pellix {
namespace {

TEST(RuleSetAgreement, TheUpdaterInstallsExactlyWhatTheCoreLoads) {
  std::vector<srs::testing::HostileFile> files = srs::testing::hostile_rule_sets();
  files.push_back({"the shipped geosite-cn.srs",
                   test_support::read_file(std::filesystem::path(PELLIX_SOURCE_ROOT) /
                                           "packages/route-rules/sing-box/geosite-cn.srs"),
                   true});
  for (const srs::testing::HostileFile& f : files) {
    const bool installed = rules::rule_set_accepted(f.bytes);
    auto loaded = core::route::make_rule_sets({{"geosite-cn", f.bytes}});
    EXPECT_EQ(installed, loaded.has_value()) << f.what << ": " << (loaded ? "" : loaded.error());
    EXPECT_EQ(installed, f.accepted) << f.what;
  }
}

}  // namespace
}  // namespace pellix
