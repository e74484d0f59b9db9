// Rule-set matching: one name against a rule set, as the router and the DNS rules ask. Run by hand:
//   cmake -B build-bench -DPELLIX_BUILD_BENCH=ON && cmake --build build-bench --target route_bench
//   build-bench/bench/route/route_bench
// Each row runs the matcher (srs::Matcher) and, beside it, the matcher it replaced (a hash set of
// suffixes looked up by copied strings, keywords by search, other patterns by std::regex), so
// the suffix and keyword paths can be held to "no slower than before".
#include <benchmark/benchmark.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "srs/match.h"
#include "srs/srs.h"

namespace {

namespace srs = pellix::srs;

std::string shipped() {
  std::ifstream in(PELLIX_SOURCE_ROOT "/packages/route-rules/sing-box/geosite-cn.srs", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The shipped file plus one rule of a keyword and a free pattern, as the route tests use.
srs::RuleSet rule_set() {
  auto read = srs::read(shipped());
  srs::RuleSet set = read ? *read : srs::RuleSet{};
  set.rules.push_back(
      srs::Rule{.items = {{srs::kDomainKeyword, {"taobao"}}, {srs::kDomainRegex, {"^img[0-9]+\\.static\\.net$"}}}});
  return set;
}

// The matcher before: per rule a suffix set, keywords and std::regex patterns.
struct OldRule {
  std::unordered_set<std::string> suffixes;
  std::vector<std::regex> patterns;
  std::vector<std::string> keywords;

  bool match(std::string_view domain) const {
    for (std::string_view rest = domain; !rest.empty();) {
      if (suffixes.contains(std::string(rest))) return true;
      const std::size_t dot = rest.find('.');
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    for (const std::string& k : keywords) {
      if (domain.find(k) != std::string_view::npos) return true;
    }
    for (const std::regex& p : patterns) {
      if (std::regex_search(domain.begin(), domain.end(), p)) return true;
    }
    return false;
  }
};

std::vector<OldRule> old_rules(const srs::RuleSet& set) {
  std::vector<OldRule> out;
  for (const srs::Rule& rule : set.rules) {
    OldRule o;
    for (const srs::Item& item : rule.items) {
      for (const std::string& v : item.values) {
        if (item.type == srs::kDomainKeyword) {
          o.keywords.push_back(v);
        } else if (auto suffix = srs::suffix_of_pattern(v)) {
          o.suffixes.insert(*suffix);
        } else {
          o.patterns.emplace_back(v, std::regex::ECMAScript | std::regex::optimize);
        }
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

const char* const kNames[] = {
    "www.news.sina.com.cn",    // suffix hit, four labels down
    "cdn.assets.example.org",  // miss everywhere
    "world.taobao.com",        // keyword hit
    "img12.static.net",        // pattern hit
};

void matcher(benchmark::State& state) {
  static const srs::Matcher m = *srs::Matcher::compile(rule_set());
  const std::string name = kNames[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(m.matches(srs::Facts{.domain = name}));
  state.SetLabel(name);
}

void before(benchmark::State& state) {
  static const std::vector<OldRule> rules = old_rules(rule_set());
  const std::string name = kNames[state.range(0)];
  for (auto _ : state) {
    bool hit = false;
    for (const OldRule& r : rules) hit = hit || r.match(name);
    benchmark::DoNotOptimize(hit);
  }
  state.SetLabel(name);
}

// A pattern that backtracks exponentially, against names of growing length (the replaced
// matcher is left out: at 41 bytes it took seconds, and the time doubles with each few bytes).
void backtracking_pattern(benchmark::State& state) {
  static const srs::Matcher m =
      *srs::Matcher::compile(srs::RuleSet{.rules = {srs::Rule{.items = {{srs::kDomainRegex, {"^(a|aa)+$"}}}}}});
  const std::string name = std::string(std::size_t(state.range(0)), 'a') + "b";
  for (auto _ : state) benchmark::DoNotOptimize(m.matches(srs::Facts{.domain = name}));
  state.SetBytesProcessed(state.iterations() * std::int64_t(name.size()));
}

}  // namespace

BENCHMARK(matcher)->DenseRange(0, 3);
BENCHMARK(before)->DenseRange(0, 3);
BENCHMARK(backtracking_pattern)->Arg(41)->Arg(252);
BENCHMARK_MAIN();
