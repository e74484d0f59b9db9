#include "store/rules/rules.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/http/test_support.h"
#include "srs/srs.h"
#include "srs/testing/hostile_rule_sets.h"
#include "store/rules/messages.h"
#include "testing/test_support.h"

namespace pellix::rules {
namespace {
namespace fs = std::filesystem;
using platform::http::testing::ProxyEnvironment;
using platform::http::testing::TestCa;
using platform::http::testing::TestServer;
using test_support::read_file;
using test_support::write_file;

constexpr const char* kIdentifier = "com.quendor.kelo.ruvuvazuduz";

// `count` distinct canonical networks, one a line, as a published list writes them.
std::string route_list(std::size_t count, std::string_view header = "# test routes\n") {
  std::string text(header);
  for (std::size_t i = 0; i < count; ++i) {
    text +=
        std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24\n";
  }
  return text;
}

void put_varint(std::string& out, std::size_t value) {
  do {
    char byte = char(value & 0x7F);
    value >>= 7;
    if (value != 0) byte = char(byte | 0x80);
    out.push_back(byte);
  } while (value != 0);
}

std::size_t varint_size(std::size_t value) {
  std::size_t n = 1;
  while (value >>= 7) ++n;
  return n;
}

// A rule-set file around `plain`, its zlib stream made of stored blocks, so the file's size is
// known exactly: magic and version, zlib header, 5 bytes a block of up to 65,535, the Adler-32.
std::string rule_set_file(std::string_view plain) {
  std::string out("SRS\x01\x78\x01", 6);
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(plain.size() - at, 65535);
    const bool last = at + n == plain.size();
    out.push_back(last ? 1 : 0);
    out.push_back(char(n & 0xFF));
    out.push_back(char(n >> 8));
    out.push_back(char(~n & 0xFF));
    out.push_back(char((~n >> 8) & 0xFF));
    out.append(plain.substr(at, n));
    at += n;
  } while (at < plain.size());
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : plain) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  const std::uint32_t adler = (b << 16) | a;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((adler >> shift) & 0xFF));
  return out;
}

std::size_t rule_set_file_size(std::size_t plain_size) {
  const std::size_t blocks = plain_size == 0 ? 1 : (plain_size + 65534) / 65535;
  return 4 + 2 + 5 * blocks + plain_size + 4;
}

// A rule set the core reads, of exactly `size` bytes: one rule with one domain-keyword item of
// 100-byte keywords of `fill` characters and a last, shorter one that takes up the slack. (The
// reader bounds each string, so the bulk is many keywords, as a real set's bulk is many names.)
std::string rule_set(std::size_t size, char fill) {
  constexpr std::size_t kKeyword = 100;
  // The stream of exactly `plain` bytes: rule count, rule type and item type, the keyword count,
  // the keywords, the final byte and the invert byte.
  auto stream_of = [&](std::size_t plain) -> std::optional<std::string> {
    for (std::size_t n = 0; n * (kKeyword + 1) <= plain; ++n) {
      const std::size_t fixed = 3 + varint_size(n + 1) + 2;
      if (plain < fixed + n * (kKeyword + 1)) break;
      const std::size_t rest = plain - fixed - n * (kKeyword + 1);
      if (rest < 1 || rest > 128) continue;  // the last keyword: a one-byte length and rest - 1 bytes
      std::string out("\x01\x00\x03", 3);
      put_varint(out, n + 1);
      for (std::size_t i = 0; i < n; ++i) {
        out.push_back(char(kKeyword));
        out.append(kKeyword, fill);
      }
      out.push_back(char(rest - 1));
      out.append(rest - 1, fill);
      out.append("\xFF\x00", 2);
      return out;
    }
    return std::nullopt;
  };
  std::size_t plain = size > 64 + 5 * (size / 65535 + 2) ? size - 64 - 5 * (size / 65535 + 2) : 0;
  for (; rule_set_file_size(plain) <= size; ++plain) {
    if (rule_set_file_size(plain) != size) continue;
    if (std::optional<std::string> stream = stream_of(plain)) return rule_set_file(*stream);
  }
  throw std::logic_error("no rule set of " + std::to_string(size) + " bytes");
}

// Logical rules and one item of every type, with enough distinct keywords to pass the minimum size.
std::string every_item_type_padded() {
  srs::RuleSet set = srs::testing::every_item_type();
  srs::Item keywords{srs::kDomainKeyword, {}};
  std::mt19937 random(7);
  for (int i = 0; i < 40; ++i) {
    std::string keyword;
    for (int j = 0; j < 100; ++j) keyword.push_back(char('a' + random() % 26));
    keywords.values.push_back(keyword);
  }
  set.rules.push_back(srs::Rule{.items = {keywords}});
  return srs::write(set);
}

// A well-formed rule set of 65 MiB of keywords that compresses to well under a MiB: readable but
// for its size.
const std::string& unpacks_past_the_bound() {
  static const std::string file = [] {
    srs::Item keywords{srs::kDomainKeyword, {}};
    for (std::size_t i = 0; i < (std::size_t{65} << 20) / 4096; ++i) keywords.values.emplace_back(4096, 'k');
    return srs::write(srs::RuleSet{.rules = {srs::Rule{.items = {keywords}}}});
  }();
  return file;
}

// --- validate_chnroutes ---

TEST(ValidateChnroutes, EachLineFormInTheFirstOfOneThousandLines) {
  struct Case {
    std::string line;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"192.0.2.0/24", true},
      {" \t192.0.2.0/24\t ", true},
      {"192.0.2.0/24\r", true},
      {"\xC2\xA0\xE3\x80\x80"
       "192.0.2.0/24\xE2\x80\xA8",
       true},  // no-break, ideographic, line separator
      {"192.0.2.0/+24", true},
      {"192.0.2.0/024", true},
      {"192.0.2.0/0000000000000000000032", true},
      {"0.0.0.0/0", true},
      {"255.255.255.255/32", true},
      {"192.0.2.0/33", false},
      {"192.0.2.0", false},
      {"192.0.2.00/24", false},
      {"01.2.3.4/8", false},
      {"256.0.0.0/8", false},
      {"1.2.3/8", false},
      {"1.2.3.4.5/8", false},
      {"+1.2.3.4/8", false},
      {"192.0.2.0 /24", false},
      {"192.0.2.0/ 24", false},
      {"192.0.2.0/24 # comment", false},
      {"192.0.2.0/24/8", false},
      {"192.0.2.0/-0", false},
      {"192.0.2.0/+", false},
      {"192.0.2.0/++24", false},
      {"192.0.2.0/", false},
      {"/24", false},
      {"2001:db8::/32", false},
      {"\xEF\xBB\xBF"
       "192.0.2.0/24",
       false},  // a byte-order mark is not white space
      {"\xEF\xBB\xBF# comment", false},
      {"192.0.2.0/24\xC2", false},  // half a no-break space
      {"\xFF", false},              // an ill-formed byte is not a blank line
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_chnroutes(c.line + "\n" + route_list(999, "")), c.valid) << c.line;
  }
}

TEST(ValidateChnroutes, NeedsOneThousandNetworksWhateverElseTheTextHolds) {
  const std::string padding = "# comment\n\n   \n#\r\n";
  EXPECT_FALSE(validate_chnroutes(""));
  EXPECT_FALSE(validate_chnroutes(padding + route_list(999) + padding + padding));
  EXPECT_TRUE(validate_chnroutes(padding + route_list(1000) + padding));
  EXPECT_TRUE(validate_chnroutes(route_list(1000) + "1.0.0.0/24"));  // no final line feed
  // Ill-formed UTF-8 inside a comment is harmless; inside an address line it is fatal.
  EXPECT_TRUE(validate_chnroutes("# made by \xFF\xFE tool \xC3\n" + route_list(1000)));
  EXPECT_FALSE(validate_chnroutes(route_list(1000) + "10.0.\xFF.0/24\n"));
}

// --- cache test ---

TEST(CacheIsFresh, ReadsRfc3339AndUnixSecondsUpToOneDayOld) {
  using std::chrono::seconds;
  const auto now = std::chrono::system_clock::time_point(date::sys_days(date::year{2026} / 1 / 1)) + seconds(0);
  const auto secs = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
  struct Case {
    std::string updated_at;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {"2025-12-31T00:00:01Z", true},             // 86,399 s
      {"2025-12-31T00:00:00Z", false},            // 86,400 s
      {"2025-12-31T00:00:00.999999999Z", false},  // the fraction is dropped
      {"2025-12-31t08:00:01+08:00", true},
      {"2025-12-31T08:00:00+08:00", false},
      {"2025-12-30T20:00:01-04:00", true},
      {"2027-06-01T00:00:00Z", true},  // the future
      {"1970-01-01T00:00:00Z", false},
      {"1969-12-31T23:59:59Z", false},
      {"0001-01-01T00:00:00Z", false},
      {"2025-12-31 00:00:01Z", false},
      {"2025-02-30T00:00:00Z", false},
      {"2025-12-31T00:00:01", false},
      {std::to_string(secs - 86399), true},
      {"+" + std::to_string(secs - 86399), true},
      {std::to_string(secs - 86400), false},
      {std::to_string(secs + 5), true},
      {"18446744073709551615", true},
      {"18446744073709551616", false},  // overflow
      {"0", false},
      {"", false},
      {"+", false},
      {"-5", false},
      {" 1767225599", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cache_is_fresh(c.updated_at, now), c.fresh) << c.updated_at;

  const auto before_1970 = std::chrono::system_clock::time_point{} - seconds(1);
  EXPECT_TRUE(cache_is_fresh("5", before_1970));
  EXPECT_FALSE(cache_is_fresh("0", before_1970));
}

// --- readiness ---

TEST(RulesReady, SizesWithLinksFollowed) {
  test_support::TempDir dir;
  const fs::path geosite = dir.path() / "geosite-cn.srs", routes = dir.path() / "chnroutes.txt";
  auto sized = [](const fs::path& path, std::size_t size) {
    fs::remove_all(path);
    write_file(path, std::string(size, 'x'));
  };
  sized(geosite, 2047);
  sized(routes, 1024);
  EXPECT_FALSE(rules_ready(dir.path()));
  sized(geosite, 2048);
  EXPECT_TRUE(rules_ready(dir.path()));
  sized(routes, 1023);
  EXPECT_FALSE(rules_ready(dir.path()));

  sized(dir.path() / "real.txt", 1024);
  fs::remove(routes);
  fs::create_symlink(dir.path() / "real.txt", routes);
  EXPECT_TRUE(rules_ready(dir.path()));
  fs::remove(dir.path() / "real.txt");
  EXPECT_FALSE(rules_ready(dir.path()));  // dangling

  fs::remove(routes);
  fs::create_directory(routes);  // a folder has no size of its own
  write_file(routes / "inside", std::string(4096, 'x'));
  EXPECT_FALSE(rules_ready(dir.path()));
}

// --- the updater against local HTTPS sources ---

struct Answer {
  int status = 200;
  std::string body;
  std::string redirect;  // a Location instead of a body
};

// One HTTPS source on 127.0.0.1: answers each path as told (404 otherwise), counts requests,
// records user agents and the most requests it saw in flight at once.
class Source {
 public:
  explicit Source(const TestCa& ca) : server_(ca) {
    // The TLS handshake and each read run under the server's time limits (5 s by default), which
    // a loaded machine running the sanitizer build can exceed.
    server_.server().set_read_timeout(60);
    server_.server().set_write_timeout(60);
    server_.server().Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      std::shared_ptr<const Answer> answer;
      {
        std::lock_guard hold(mutex_);
        ++hits_[request.path];
        user_agents_.push_back(request.get_header_value("User-Agent"));
        max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
        auto found = answers_.find(request.path);
        answer = found == answers_.end() ? std::make_shared<const Answer>(Answer{404, "not here", ""}) : found->second;
      }
      std::this_thread::sleep_for(delay_.load());
      {
        std::lock_guard hold(mutex_);
        --in_flight_;
      }
      response.status = answer->status;
      if (!answer->redirect.empty()) return response.set_redirect(answer->redirect);
      // Served from the stored answer without copying it: the 50 MiB bodies must not cost
      // seconds of copying on a loaded machine, where the updater's 30-second limit applies.
      response.set_content_provider(answer->body.size(), "application/octet-stream",
                                    [answer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      return sink.write(answer->body.data() + offset, length);
                                    });
    });
    server_.start();
  }

  void set(const std::string& path, Answer answer) {
    std::lock_guard hold(mutex_);
    answers_[path] = std::make_shared<const Answer>(std::move(answer));
  }
  int hits(const std::string& path) {
    std::lock_guard hold(mutex_);
    return hits_[path];
  }
  int total_hits() {
    std::lock_guard hold(mutex_);
    int total = 0;
    for (auto& [path, count] : hits_) total += count;
    return total;
  }
  std::vector<std::string> user_agents() {
    std::lock_guard hold(mutex_);
    return user_agents_;
  }
  int max_in_flight() {
    std::lock_guard hold(mutex_);
    return max_in_flight_;
  }
  void slow_down(std::chrono::milliseconds delay) { delay_ = delay; }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Answer>> answers_;
  std::map<std::string, int> hits_;
  std::vector<std::string> user_agents_;
  int in_flight_ = 0, max_in_flight_ = 0;
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
  TestServer server_;  // last: stops before the members its handler uses go away
};

const std::string kGeosite = "/geosite-cn.srs";
const std::string kRoutes = "/chnroutes.txt";

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.identifier = kIdentifier;
    paths_.resource_dir = root_ / "install";
    settings_.geosite_primary_url = primary_.url(kGeosite);
    settings_.geosite_fallback_url = fallback_.url(kGeosite);
    settings_.chnroutes_primary_url = primary_.url(kRoutes);
    settings_.chnroutes_fallback_url = fallback_.url(kRoutes);
    settings_.rules_extra_root_certificates = {ca_.root_pem()};
  }

  fs::path data() const { return root_ / "data" / kIdentifier; }
  fs::path rules() const { return data() / "rules"; }
  fs::path manifest() const { return data() / "rules-manifest.json"; }

  void install_copies() {
    write_file(root_ / "install/route-rules/sing-box/geosite-cn.srs", bundled_geosite_);
    write_file(root_ / "install/route-rules/sing-box/chnroutes.txt", bundled_routes_);
  }
  // Both primaries deliver good files.
  void serve_good() {
    primary_.set(kGeosite, {200, fresh_geosite_, ""});
    primary_.set(kRoutes, {200, fresh_routes_, ""});
  }
  // The rule files are ready with older downloads, recorded by `manifest_text`.
  void earlier_download(const std::string& manifest_text) {
    write_file(rules() / "geosite-cn.srs", old_geosite_);
    write_file(rules() / "chnroutes.txt", old_routes_);
    write_file(manifest(), manifest_text);
  }
  Result<RuleUpdateResult> run(bool force) { return update_route_rules(paths_, settings_, force); }

  test_support::PrivateHome home_{"pellix-rules"};
  const fs::path root_ = home_.path();
  ProxyEnvironment no_proxy_;
  TestCa ca_;
  Source primary_{ca_};
  Source fallback_{ca_};
  platform::AppPaths paths_;
  Settings settings_;

  const std::string bundled_geosite_ = rule_set(2048, 'b');
  const std::string bundled_routes_ = route_list(1000, "# bundled\n");
  const std::string fresh_geosite_ = rule_set(3000, 'f');
  const std::string fresh_routes_ = route_list(1200, "# fresh\n");
  const std::string old_geosite_ = rule_set(2500, 'o');
  const std::string old_routes_ = route_list(1100, "# old\n");
};

// The first run installs the copies and records them with a number, which never counts as
// fresh, so a later run that is not forced downloads; the download's text then does count.
TEST_F(UpdaterTest, InstallsTheCopiesThenDownloadsThenReusesTheFreshDownload) {
  install_copies();
  auto first = run(false);  // no source answers yet
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->reused_cache);
  ASSERT_TRUE(first->updated_at.is_number_unsigned()) << first->updated_at;
  const std::string installed = read_file(manifest());
  EXPECT_EQ(installed, R"({"source":"bundled","updatedAt":)" + first->updated_at.dump() + "}");
  EXPECT_EQ(read_file(rules() / "geosite-cn.srs"), bundled_geosite_);
  EXPECT_EQ(read_file(rules() / "chnroutes.txt"), bundled_routes_);
  auto status = get_rule_status(paths_);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (Json{{"ready", true}, {"updatedAt", first->updated_at}}));

  serve_good();
  auto second = run(false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->reused_cache);
  ASSERT_TRUE(second->updated_at.is_string());
  EXPECT_EQ(read_file(manifest()), Json({{"sources", {settings_.geosite_primary_url, settings_.chnroutes_primary_url}},
                                         {"updatedAt", second->updated_at}})
                                       .dump());
  EXPECT_EQ(read_file(rules() / "geosite-cn.srs"), fresh_geosite_);
  EXPECT_EQ(read_file(rules() / "chnroutes.txt"), fresh_routes_);
  EXPECT_FALSE(fs::exists(rules() / "geosite-cn.srs.download"));
  EXPECT_FALSE(fs::exists(rules() / "chnroutes.txt.download"));
  for (const std::string& agent : primary_.user_agents()) EXPECT_EQ(agent, "Pellix/1.0 rule-updater");
  status = get_rule_status(paths_);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (Json{{"ready", true}, {"updatedAt", second->updated_at}}));

  const int requests = primary_.total_hits();
  auto third = run(false);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->reused_cache);
  EXPECT_EQ(third->updated_at, second->updated_at);
  EXPECT_EQ(primary_.total_hits(), requests);  // nothing asked

  auto forced = run(true);
  ASSERT_TRUE(forced);
  EXPECT_FALSE(forced->reused_cache);
  EXPECT_EQ(primary_.total_hits(), requests + 2);
}

TEST_F(UpdaterTest, RuleStatusWithoutManifestOrWithOddOnes) {
  auto status = get_rule_status(paths_);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (Json{{"ready", false}, {"updatedAt", nullptr}}));
  EXPECT_TRUE(fs::is_directory(rules()));
  for (const auto& [text, expected] : std::vector<std::pair<std::string, Json>>{
           {R"({"updatedAt":{"a":[1]}})", Json{{"a", {1}}}},
           {R"({"updatedAt":null})", nullptr},
           {R"(["updatedAt"])", nullptr},
           {R"({"updatedAt":1} x)", nullptr},
           {"\xEF\xBB\xBF"
            R"({"updatedAt":1})",
            nullptr},  // a byte-order mark is not white space
           {" \t\r\n"
            R"({"updatedAt":1})"
            "\n",
            1},
       }) {
    write_file(manifest(), text);
    status = get_rule_status(paths_);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["updatedAt"], expected) << text;
  }
}

// A source's answer decides whether its body is kept or the next source is asked.
TEST_F(UpdaterTest, WhatASourceAnswersDecidesWhetherTheFallbackIsAsked) {
  struct Case {
    const char* what;
    std::string path;
    Answer primary;
    bool primary_kept;
  };
  std::vector<Case> cases = {
      {"minimum size", kGeosite, {200, rule_set(2048, 'p'), ""}, true},
      {"below minimum", kGeosite, {200, rule_set(2047, 'p'), ""}, false},
      {"not a rule set", kGeosite, {200, std::string(2048, 'a'), ""}, false},
      {"a rule set cut short", kGeosite, {200, rule_set(4096, 'p').substr(0, 3000), ""}, false},
      {"a rule set with a damaged checksum", kGeosite, {200, rule_set(2048, 'p').substr(0, 2047) + "?", ""}, false},
      // Judged by the core's own reader: what the core would refuse is never installed.
      {"a rule set with an item type the core does not know",
       kGeosite,
       {200, rule_set_file(std::string("\x01\x00\x55", 3) + std::string(3000, '\x07')), ""},
       false},
      {"a rule set with a pattern nested 2,000 groups deep",
       kGeosite,
       {200,
        rule_set_file(std::string("\x01\x00\x04\x01\xa1\x1f", 6) + std::string(2000, '(') + "a" +
                      std::string(2000, ')') + std::string("\xFF\x00", 2)),
        ""},
       false},
      {"a rule set of logical rules and every item type", kGeosite, {200, every_item_type_padded(), ""}, true},
      // 64 KiB of stream for 65 MiB of rule set: refused without unpacking it all.
      {"a rule set that unpacks past the bound", kGeosite, {200, unpacks_past_the_bound(), ""}, false},
      {"not found", kGeosite, {404, std::string(4096, 'p'), ""}, false},
      {"server error", kGeosite, {503, std::string(4096, 'p'), ""}, false},
      {"redirected", kGeosite, {302, "", "/moved/geosite-cn.srs"}, true},
      {"route list, odd bytes in a comment", kRoutes, {200, "# \xFF\xC0\n" + route_list(1000), ""}, true},
      {"route list, odd bytes in an address", kRoutes, {200, route_list(1000) + "1.\xFF.0.0/16\n", ""}, false},
      {"route list, 999 networks", kRoutes, {200, route_list(999), ""}, false},
  };
#if !defined(__SANITIZE_ADDRESS__)
  // Two 50 MiB transfers through the instrumented HTTP stack can outlast the updater's 30-second
  // request limit on a loaded machine; the plain build checks the cap.
  cases.push_back({"50 MiB exactly", kGeosite, {200, rule_set(kMaxDownloadBytes, 'p'), ""}, true});
  cases.push_back({"one byte more", kGeosite, {200, rule_set(kMaxDownloadBytes + 1, 'p'), ""}, false});
#endif
  const std::string fallback_geosite = rule_set(2100, 'F');
  const std::string fallback_routes = route_list(1000, "# fallback\n");
  fallback_.set(kGeosite, {200, fallback_geosite, ""});
  fallback_.set(kRoutes, {200, fallback_routes, ""});
  primary_.set("/moved/geosite-cn.srs", {200, rule_set(2222, 'r'), ""});
  for (const Case& c : cases) {
    serve_good();
    primary_.set(c.path, c.primary);
    auto result = run(true);
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_FALSE(result->reused_cache) << c.what;
    const fs::path file = rules() / c.path.substr(1);
    const std::string expected = c.primary_kept ? (c.primary.redirect.empty() ? c.primary.body : rule_set(2222, 'r'))
                                                : (c.path == kGeosite ? fallback_geosite : fallback_routes);
    EXPECT_TRUE(read_file(file) == expected) << c.what;
  }
  // Whichever source delivered, the manifest names the two primaries.
  EXPECT_EQ(parse_json(read_file(manifest())).value()["sources"],
            Json({settings_.geosite_primary_url, settings_.chnroutes_primary_url}));
}

TEST_F(UpdaterTest, UnreachablePrimaryFallsBack) {
  settings_.geosite_primary_url =
      "https://127.0.0.1:" + std::to_string(platform::http::testing::unused_port()) + "/geosite-cn.srs";
  settings_.chnroutes_primary_url = "not a url/chnroutes.txt";
  fallback_.set(kGeosite, {200, fresh_geosite_, ""});
  fallback_.set(kRoutes, {200, fresh_routes_, ""});
  auto result = run(false);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(rules() / "chnroutes.txt"), fresh_routes_);
  EXPECT_EQ(read_file(manifest()), Json({{"sources", {settings_.geosite_primary_url, settings_.chnroutes_primary_url}},
                                         {"updatedAt", result->updated_at}})
                                       .dump());
}

// The first file arrived but the second did not: nothing is written, not even the first.
TEST_F(UpdaterTest, RouteListFromNeitherSourceWritesNothing) {
  const std::string stamp = R"({"sources":["a","b"],"updatedAt":"2000-01-01T00:00:00Z"})";
  earlier_download(stamp);
  serve_good();
  primary_.set(kRoutes, {500, "", ""});
  fallback_.set(kRoutes, {200, route_list(999), ""});
  auto result = run(false);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->reused_cache);
  EXPECT_EQ(result->updated_at, "2000-01-01T00:00:00Z");
  EXPECT_EQ(primary_.hits(kGeosite), 1);
  EXPECT_EQ(fallback_.hits(kRoutes), 1);
  EXPECT_EQ(read_file(rules() / "geosite-cn.srs"), old_geosite_);
  EXPECT_EQ(read_file(rules() / "chnroutes.txt"), old_routes_);
  EXPECT_EQ(read_file(manifest()), stamp);
  EXPECT_EQ(std::distance(fs::directory_iterator(rules()), fs::directory_iterator()), 2);
}

TEST_F(UpdaterTest, FailingSourceWhileReadyKeepsTheStoredValueAsItIs) {
  earlier_download(R"({"updatedAt":42})");
  auto result = run(false);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->reused_cache);
  EXPECT_EQ(result->updated_at, Json(42));
  EXPECT_EQ(primary_.hits(kRoutes), 0);  // the first file already failed on both sources

  fs::remove(manifest());
  result = run(false);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->to_json(), (Json{{"reusedCache", true}, {"updatedAt", nullptr}}));
}

// Rule files that stopped being ready since a download (deleted, or cut below their minimum)
// are installed again from the installation copies on the next run, and the installation's
// manifest takes the download manifest's place.
TEST_F(UpdaterTest, FilesThatBecameUnreadyAreInstalledAgain) {
  const struct {
    const char* name;
    std::function<void(const fs::path& rules)> spoil;
  } cases[] = {
      {"the domain set deleted", [](const fs::path& dir) { fs::remove(dir / "geosite-cn.srs"); }},
      {"the domain set cut to 2047 bytes", [](const fs::path& dir) { fs::resize_file(dir / "geosite-cn.srs", 2047); }},
      {"the route list cut to 1023 bytes", [](const fs::path& dir) { fs::resize_file(dir / "chnroutes.txt", 1023); }},
      {"both deleted",
       [](const fs::path& dir) {
         fs::remove(dir / "geosite-cn.srs");
         fs::remove(dir / "chnroutes.txt");
       }},
  };
  install_copies();
  for (const auto& c : cases) {
    earlier_download(R"({"sources":["a","b"],"updatedAt":"2000-01-01T00:00:00Z"})");
    c.spoil(rules());
    ASSERT_FALSE(rules_ready(rules())) << c.name;
    auto result = run(false);  // no source answers
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_TRUE(rules_ready(rules())) << c.name;
    EXPECT_EQ(read_file(rules() / "geosite-cn.srs"), bundled_geosite_) << c.name;
    EXPECT_EQ(read_file(rules() / "chnroutes.txt"), bundled_routes_) << c.name;
    EXPECT_TRUE(result->reused_cache) << c.name;
    ASSERT_TRUE(result->updated_at.is_number_unsigned()) << c.name << ": " << result->updated_at;
    EXPECT_EQ(read_file(manifest()), R"({"source":"bundled","updatedAt":)" + result->updated_at.dump() + "}") << c.name;
  }
}

TEST_F(UpdaterTest, NotReadyAndNoSourceDeliversFails) {
  // No installation copies; the route list's sources are down.
  primary_.set(kGeosite, {200, fresh_geosite_, ""});
  auto result = run(false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), messages::kDownloadFailed);
  EXPECT_FALSE(fs::exists(manifest()));
  EXPECT_FALSE(fs::exists(rules() / "geosite-cn.srs"));

  // Copies too small to count are not installed, and do not make the files ready.
  write_file(root_ / "install/route-rules/sing-box/geosite-cn.srs", std::string(2047, 'b'));
  write_file(root_ / "install/route-rules/sing-box/chnroutes.txt", bundled_routes_);
  result = run(false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), messages::kDownloadFailed);
  EXPECT_FALSE(fs::exists(manifest()));
}

TEST_F(UpdaterTest, FailedRenameAnswersTheSystemErrorAndLeavesTheSibling) {
  fs::create_directories(rules() / "chnroutes.txt" / "occupied");
  serve_good();
  auto result = run(false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::make_error_code(std::errc::is_a_directory).message());
  EXPECT_EQ(read_file(rules() / "geosite-cn.srs"), fresh_geosite_);  // the earlier row stays replaced
  EXPECT_EQ(read_file(rules() / "chnroutes.txt.download"), fresh_routes_);
  EXPECT_FALSE(fs::exists(manifest()));

  // The next commit overwrites the sibling.
  fs::remove_all(rules() / "chnroutes.txt");
  result = run(true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(fs::exists(rules() / "chnroutes.txt.download"));
  EXPECT_EQ(read_file(rules() / "chnroutes.txt"), fresh_routes_);
}

// Links planted at the names the updater writes are replaced, never written through.
TEST_F(UpdaterTest, PlantedLinksAreReplacedNotWrittenThrough) {
  const fs::path victim = root_ / "victim.txt";
  install_copies();
  serve_good();
  for (const fs::path& name : {rules() / "geosite-cn.srs", rules() / "chnroutes.txt.download",
                               rules() / "geosite-cn.srs.download", manifest(), data() / "rules-manifest.tmp"}) {
    write_file(victim, "precious");
    fs::remove_all(rules());
    fs::remove(manifest());
    fs::create_directories(rules());
    fs::create_symlink(victim, name);
    auto result = run(false);
    ASSERT_TRUE(result) << name << ": " << result.error();
    EXPECT_EQ(read_file(victim), "precious") << name;
    EXPECT_FALSE(fs::is_symlink(rules() / "geosite-cn.srs")) << name;
    EXPECT_FALSE(fs::is_symlink(manifest())) << name;
    EXPECT_EQ(read_file(rules() / "chnroutes.txt"), fresh_routes_) << name;
  }
}

// The folders and every file the updater writes are the user's alone, whatever the umask.
TEST_F(UpdaterTest, EverythingWrittenIsTheUsersAlone) {
  const mode_t umask_before = ::umask(0);
  install_copies();
  auto installed = run(false);  // installs, then fails to download
  serve_good();
  auto downloaded = run(true);
  ::umask(umask_before);
  ASSERT_TRUE(installed && downloaded);
  auto mode = [](const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(data()), fs::perms(0700));
  EXPECT_EQ(mode(rules()), fs::perms(0700));
  for (const fs::path& file : {rules() / "geosite-cn.srs", rules() / "chnroutes.txt", manifest()}) {
    EXPECT_EQ(mode(file), fs::perms(0600)) << file;
  }
}

// A run killed at any moment, while it installs the copies or writes the manifest, leaves each
// file as it was or whole: never a rule file cut short, which would count as ready for good.
TEST(UpdaterCrash, AKilledInstallationNeverLeavesAPartFile) {
  test_support::PrivateHome home("pellix-rules-crash");
  platform::AppPaths paths;
  paths.identifier = kIdentifier;
  paths.resource_dir = home.path() / "install";
  Settings settings;  // no source can be reached: every run installs and keeps the copies
  settings.geosite_primary_url = settings.geosite_fallback_url = "not a url/geosite-cn.srs";
  settings.chnroutes_primary_url = settings.chnroutes_fallback_url = "not a url/chnroutes.txt";
  const std::string geosite = rule_set(8 << 20, 'g');
  const std::string routes = route_list(300'000, "# bundled\n");
  write_file(paths.resource_dir / "route-rules/sing-box/geosite-cn.srs", geosite);
  write_file(paths.resource_dir / "route-rules/sing-box/chnroutes.txt", routes);
  const fs::path rules = home.path() / "data" / kIdentifier / "rules";
  const fs::path manifest = home.path() / "data" / kIdentifier / "rules-manifest.json";

  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> delay_us(0, 80'000);
  for (int round = 0; round < 60; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) {  // unready again each time, so every run installs
        std::error_code ec;
        fs::remove(rules / "geosite-cn.srs", ec);
        fs::remove(rules / "chnroutes.txt", ec);
        (void)update_route_rules(paths, settings, false);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

    for (const auto& [name, copy] : {std::pair{"geosite-cn.srs", &geosite}, std::pair{"chnroutes.txt", &routes}}) {
      if (fs::exists(rules / name)) {
        ASSERT_TRUE(read_file(rules / name) == *copy) << name << " cut short in round " << round;
      }
    }
    if (fs::exists(manifest)) {
      ASSERT_TRUE(parse_json(read_file(manifest))) << "manifest cut short in round " << round;
    }
  }
}

// A connect's refresh and an update_rules at the same moment: one run after the other, never
// two sets of requests (and sibling writes) at once.
TEST_F(UpdaterTest, ConcurrentRunsTakeTurns) {
  serve_good();
  primary_.slow_down(std::chrono::milliseconds(100));
  auto a = std::async(std::launch::async, [&] { return run(true); });
  auto b = std::async(std::launch::async, [&] { return run(true); });
  auto first = a.get(), second = b.get();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(primary_.total_hits(), 4);
  EXPECT_EQ(primary_.max_in_flight(), 1);
  EXPECT_EQ(read_file(rules() / "chnroutes.txt"), fresh_routes_);
}

}  // namespace
}  // namespace pellix::rules
