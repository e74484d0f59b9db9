#include "store/subscriptions/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "platform/http/test_support.h"
#include "store/paths.h"
#include "store/protected_file.h"
#include "store/subscriptions/messages.h"
#include "store/subscriptions/subscriptions.h"
#include "store/subscriptions/test_net.h"
#include "store/subscriptions/test_nodes.h"
#include "testing/test_support.h"

namespace pellix::subscriptions {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using testing::Gate;
using testing::realistic_nodes;
using testing::TestNet;

constexpr const char* kIdentifier = "com.quendor.kelo.ruvuvazuduz";

Json node(Json first_outbound) {
  return Json{{"id", "a"}, {"name", "A"}, {"outbounds", Json::array({std::move(first_outbound)})}};
}
Json server(Json port) {
  return Json{{"type", "trojan"}, {"server", "s.example.net"}, {"server_port", std::move(port)}};
}

class SubscriptionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { paths_.identifier = kIdentifier; }

  fs::path file() const { return home_.path() / "data" / kIdentifier / kSubscriptionFile; }
  fs::path legacy_file() const { return home_.path() / "appdata" / "Electron" / kSubscriptionFile; }
  // The record's text as stored.
  std::string stored() const { return store::read_protected(file()).value_or("<none>"); }
  void store_text(const std::string& payload) {
    fs::create_directories(file().parent_path());
    ASSERT_TRUE(store::write_protected(file(), payload));
  }

  Result<Json> save(const Json& nodes, std::optional<Json> traffic = std::nullopt,
                    std::optional<std::uint64_t> expire = std::nullopt,
                    const std::string& url = "https://sub.example/") {
    return save_subscription(paths_, url, nodes, traffic, expire);
  }

  test_support::PrivateHome home_{"pellix-subscriptions"};
  platform::AppPaths paths_;
};

TEST_F(SubscriptionStoreTest, NodeCountFromOneToFiveHundred) {
  EXPECT_EQ(save(Json::array()).error(), messages::kBadNodeCount);
  EXPECT_EQ(save(realistic_nodes(501)).error(), messages::kBadNodeCount);
  EXPECT_FALSE(fs::exists(file()));

  auto summary = save(realistic_nodes(500));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["nodes"].size(), 500u);
  EXPECT_EQ(load_subscription(paths_).value()["nodes"], realistic_nodes(500));
}

TEST_F(SubscriptionStoreTest, NodeChecks) {
  const std::string incomplete(messages::kIncompleteNode), no_server(messages::kNodeWithoutServer);
  const Json good = node(server(443u));
  const struct {
    const char* what;
    Json nodes;
    std::string want;  // "" = stored
  } cases[] = {
      {"outbounds empty", Json::array({Json{{"outbounds", Json::array()}}}), incomplete},
      {"outbounds an object", Json::array({Json{{"outbounds", server(443u)}}}), incomplete},
      {"outbounds missing", Json::array({Json{{"id", "x"}}}), incomplete},
      {"node not an object", Json::array({"vmess://..."}), incomplete},
      {"second node incomplete", Json::array({good, Json::object()}), incomplete},
      {"first outbound lacks server",
       Json::array({Json{{"outbounds", Json::array({Json{{"server_port", 443u}}, server(443u)})}}}), no_server},
      {"first outbound not an object", Json::array({Json{{"outbounds", Json::array({"x"})}}}), no_server},
      {"server empty", Json::array({node(Json{{"server", ""}, {"server_port", 443u}})}), no_server},
      {"server a number", Json::array({node(Json{{"server", 1}, {"server_port", 443u}})}), no_server},
      {"port missing", Json::array({node(Json{{"server", "s"}})}), no_server},
      {"port text", Json::array({node(server("443"))}), no_server},
      {"port fraction", Json::array({node(server(Json::parse("443.5")))}), no_server},
      {"port written as 443.0", Json::array({node(server(Json::parse("443.0")))}), no_server},
      {"port exponent", Json::array({node(server(Json::parse("1e3")))}), no_server},
      {"port negative", Json::array({node(server(Json::parse("-1")))}), no_server},
      {"port zero", Json::array({node(server(Json::parse("0")))}), no_server},
      {"first failure decides", Json::array({node(server(0u)), Json::object()}), no_server},
      {"port 70000", Json::array({node(server(Json::parse("70000")))}), ""},
      {"port 2^64-1", Json::array({node(server(Json::parse("18446744073709551615")))}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file());
    auto summary = save(c.nodes);
    EXPECT_EQ(summary ? "" : summary.error(), c.want);
    EXPECT_EQ(fs::exists(file()), c.want.empty());
  }
}

TEST_F(SubscriptionStoreTest, TheRecordIsCompactSortedAndKeepsEveryKey) {
  const Json nodes = Json::parse(R"([{"outbounds":[{"tag":"proxy","server_port":443,"server":"s","z":{"b":1,"a":2}}],
                                      "extra":[1.5,null],"id":"n"}])");
  auto summary = save(nodes, Json::object(), 1700000000, "  not trimmed ");
  ASSERT_TRUE(summary) << summary.error();
  const std::string text = stored();
  const std::regex shape(
      R"re(\{"expireAt":1700000000,"nodes":\[\{"extra":\[1\.5,null\],"id":"n","outbounds":\[\{"server":"s","server_port":443,"tag":"proxy","z":\{"a":2,"b":1\}\}\]\}\],"traffic":\{\},"updatedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z","url":"  not trimmed "\})re");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;

  ASSERT_TRUE(save(nodes));  // nulls are written as null, and the old record is replaced whole
  EXPECT_NE(stored().find(R"({"expireAt":null,"nodes":)"), std::string::npos) << stored();
  EXPECT_NE(stored().find(R"("traffic":null,"updatedAt":)"), std::string::npos) << stored();
}

TEST_F(SubscriptionStoreTest, Summaries) {
  EXPECT_EQ(
      subscription_summary(std::nullopt),
      Json::parse(R"({"configured":false,"expireAt":null,"host":"","nodes":[],"traffic":null,"updatedAt":null})"));

  const Json odd = Json::parse(R"({"url":"https://Sub.EXAMPLE.com:8443/api?token=x","updatedAt":7,
      "traffic":"anything","nodes":[{"id":42,"name":"","region":"HK"},{"id":"b","region":5},"not an object",
      {"id":"c","name":"日本 01"}]})");
  EXPECT_EQ(subscription_summary(odd), Json::parse(R"({"configured":true,"expireAt":null,"host":"sub.example.com",
      "nodes":[{"id":"direct:","name":"","region":"HK"},{"id":"direct:b","name":"线路","region":""},
               {"id":"direct:","name":"线路","region":""},{"id":"direct:c","name":"日本 01","region":""}],
      "traffic":"anything","updatedAt":7})"));

  const struct {
    Json url;
    const char* host;
  } hosts[] = {{"http://[::1]:80/", "[::1]"},
               {"https://bücher.example/", "xn--bcher-kva.example"},
               {"http://0x7f.1/", "127.0.0.1"},
               {5, ""},
               {"not a url", ""},
               {"mailto:a@b", ""}};
  for (const auto& c : hosts) {
    EXPECT_EQ(subscription_summary(Json{{"url", c.url}})["host"], c.host) << c.url;
  }
  // Any JSON value counts as a record.
  EXPECT_EQ(subscription_summary(Json::array({1})), Json::parse(R"({"configured":true,"expireAt":null,"host":"",
      "nodes":[],"traffic":null,"updatedAt":null})"));
  EXPECT_EQ(node_summaries(Json::object()), Json::array());
}

TEST_F(SubscriptionStoreTest, WhatTheFileHoldsWhenItIsNotARecord) {
  EXPECT_EQ(load_subscription(paths_), std::nullopt);
  store_text("[1,2]");
  EXPECT_EQ(load_subscription(paths_), Json::parse("[1,2]"));
  store_text("{\"url\":");  // cut short
  EXPECT_EQ(get_subscription(paths_)["configured"], false);
  test_support::write_file(file(), "not a protected blob");
  EXPECT_EQ(get_subscription(paths_)["configured"], false);
  // A legacy copy is read (and migrated) when the current file does not unprotect.
  fs::create_directories(legacy_file().parent_path());
  ASSERT_TRUE(store::write_protected(legacy_file(), R"({"nodes":[{"id":"old"}]})"));
  EXPECT_EQ(get_subscription(paths_)["nodes"], Json::parse(R"([{"id":"direct:old","name":"线路","region":""}])"));
  EXPECT_EQ(stored(), R"({"nodes":[{"id":"old"}]})");
}

TEST_F(SubscriptionStoreTest, DeleteRemovesTheCurrentAndTheLegacyFile) {
  ASSERT_TRUE(save(realistic_nodes(1)));
  fs::create_directories(legacy_file().parent_path());
  ASSERT_TRUE(store::write_protected(legacy_file(), "{}"));
  ASSERT_TRUE(delete_subscription(paths_));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(legacy_file()));
  EXPECT_EQ(load_subscription(paths_), std::nullopt);
  EXPECT_TRUE(delete_subscription(paths_));  // nothing stored is no error
}

// A load copies a legacy file forward when the current one is missing. One that ran between the
// removal's two deletions (the current file gone, the legacy one not yet) would bring the
// removed record back; loads take turns with the removal, so the record stays gone.
TEST_F(SubscriptionStoreTest, ALoadDuringARemovalNeverBringsTheRecordBack) {
  fs::create_directories(legacy_file().parent_path());
  for (int round = 0; round < 300; ++round) {
    store_text(R"({"nodes":[{"id":"current"}]})");
    ASSERT_TRUE(store::write_protected(legacy_file(), R"({"nodes":[{"id":"legacy"}]})"));
    std::atomic<bool> started = false, removed = false;
    std::thread loader([&] {
      started = true;
      while (!removed) (void)load_subscription(paths_);
    });
    while (!started) std::this_thread::yield();
    const Status deleted = delete_subscription(paths_);
    removed = true;
    loader.join();
    ASSERT_TRUE(deleted) << deleted.error();
    ASSERT_FALSE(fs::exists(file())) << "the record came back in round " << round;
    ASSERT_FALSE(fs::exists(legacy_file())) << "round " << round;
    ASSERT_EQ(load_subscription(paths_), std::nullopt);
  }
}

// A subscription.bin that starts with a byte-order mark holds no record: the program never
// writes one, and a JSON text may only be surrounded by white space.
TEST_F(SubscriptionStoreTest, ARecordAfterAByteOrderMarkIsNothingStored) {
  store_text(
      "\xEF\xBB\xBF"
      R"({"expireAt":1,"nodes":[],"traffic":{},"url":"https://sub.example/"})");
  EXPECT_EQ(load_subscription(paths_), std::nullopt);
  EXPECT_EQ(get_subscription(paths_)["configured"], false);
  store_text(
      " \n"
      R"({"expireAt":1,"nodes":[],"traffic":{},"url":"https://sub.example/"})"
      "\r\n");
  EXPECT_EQ(get_subscription(paths_)["configured"], true);
}

// ---- the refresh ----

class RefreshTest : public SubscriptionStoreTest {
 protected:
  void SetUp() override {
    SubscriptionStoreTest::SetUp();
    net_.add("sub.test", {"127.0.0.1"});
    server_.server().Get("/sub", [this](const httplib::Request&, httplib::Response& r) {
      server_.count();
      if (Gate* gate = hold_.load()) gate->wait();
      r.status = status_;
      if (!userinfo_.empty()) r.set_header("subscription-userinfo", userinfo_);
      r.set_content("ignored content", "text/plain");
    });
    server_.start();
    options_.download.net = net_.policy();
    options_.download.proxy = http::Proxy::direct();
    options_.now = [this] { return now_.load(); };
  }
  std::string url() const { return "http://sub.test:" + std::to_string(server_.port()) + "/sub"; }
  Json refresh() { return get_subscription(paths_, options_); }

  http::testing::ProxyEnvironment no_proxy_;
  TestNet net_;
  http::testing::TestServer server_;
  std::atomic<std::uint64_t> now_{1'800'000'000};
  std::string userinfo_;
  int status_ = 200;
  std::atomic<Gate*> hold_ = nullptr;
  RefreshOptions options_;
};

TEST_F(RefreshTest, MissingFiguresAreFetchedOnceThenADayLater) {
  ASSERT_TRUE(save(realistic_nodes(2), std::nullopt, std::nullopt, url()));
  const std::string saved = stored();
  Json summary = refresh();  // never refreshed: due at once
  EXPECT_EQ(server_.requests(), 1);
  EXPECT_EQ(summary["traffic"], nullptr);
  auto record = load_subscription(paths_).value();
  EXPECT_EQ(record["userinfoCheckedAt"], 1'800'000'000u);
  EXPECT_EQ(stored(), saved.substr(0, saved.size() - 1) + R"(,"userinfoCheckedAt":1800000000})");

  now_ += 86'399;
  refresh();
  EXPECT_EQ(server_.requests(), 1);
  now_ += 1;
  userinfo_ = "upload=1; download=2; total=3; expire=1900000000";
  summary = refresh();
  EXPECT_EQ(server_.requests(), 2);
  EXPECT_EQ(summary["traffic"], Json::parse(R"({"downloadBytes":2,"totalBytes":3,"uploadBytes":1})"));
  EXPECT_EQ(summary["expireAt"], 1'900'000'000u);
  record = load_subscription(paths_).value();
  EXPECT_EQ(record["nodes"], realistic_nodes(2));  // content and final address are not used
  EXPECT_EQ(record["url"], url());
  EXPECT_EQ(record["userinfoCheckedAt"], 1'800'086'400u);

  now_ += 100 * 86'400;  // both figures known: never again
  refresh();
  EXPECT_EQ(server_.requests(), 2);
}

TEST_F(RefreshTest, WhenARefreshIsDue) {
  const struct {
    const char* what;
    std::string record;  // {URL} stands for the server's address
    bool due;
  } cases[] = {
      {"traffic known, expiry missing", R"({"traffic":{},"url":"{URL}"})", true},
      {"expiry known, traffic null", R"({"expireAt":1,"traffic":null,"url":"{URL}"})", true},
      {"both known", R"({"expireAt":1,"traffic":{},"url":"{URL}"})", false},
      {"both known, even as odd types", R"({"expireAt":"x","traffic":0,"url":"{URL}"})", false},
      {"checked a day ago", R"({"url":"{URL}","userinfoCheckedAt":1799913600})", true},
      {"checked a second too recently", R"({"url":"{URL}","userinfoCheckedAt":1799913601})", false},
      {"checked in the future", R"({"url":"{URL}","userinfoCheckedAt":1900000000})", false},
      {"check time not an integer", R"({"url":"{URL}","userinfoCheckedAt":2.5})", true},
      {"check time negative", R"({"url":"{URL}","userinfoCheckedAt":-5})", true},
      {"check time a text", R"({"url":"{URL}","userinfoCheckedAt":"1800000000"})", true},
      {"url not text", R"({"url":["{URL}"]})", false},
      {"url missing", R"({"nodes":[]})", false},
      {"not an object", R"(["{URL}"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.record;
    if (auto at = text.find("{URL}"); at != std::string::npos) text.replace(at, 5, url());
    store_text(text);
    const int before = server_.requests();
    refresh();
    EXPECT_EQ(server_.requests() - before, c.due ? 1 : 0);
  }
}

TEST_F(RefreshTest, AFailedRefreshChangesNothingAndIsRetried) {
  store_text(R"({"traffic":null,"url":")" + url() + R"(","userinfoCheckedAt":2.5})");
  const std::string before = stored();
  status_ = 500;
  EXPECT_EQ(refresh()["configured"], true);
  EXPECT_EQ(refresh()["host"], "sub.test");
  EXPECT_EQ(server_.requests(), 2);
  EXPECT_EQ(stored(), before);
}

// A save or a removal that lands while the refresh's download is under way is newer than the
// record the refresh loaded: it must stay on disk, and it is what the refresh answers.
TEST_F(RefreshTest, ARefreshNeverWritesAnOlderRecordBack) {
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removed meanwhile" : "saved meanwhile");
    ASSERT_TRUE(save(realistic_nodes(3), std::nullopt, std::nullopt, url()));
    Gate gate;
    hold_ = &gate;
    userinfo_ = "upload=1; download=2; total=3; expire=1900000000";
    const int before = server_.requests();
    auto answer = std::async(std::launch::async, [this] { return refresh(); });
    while (server_.requests() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::string newer = "<none>";
    if (remove) {
      ASSERT_TRUE(delete_subscription(paths_));
    } else {
      ASSERT_TRUE(save(realistic_nodes(1), std::nullopt, std::nullopt, "https://new.example/"));
      newer = stored();
    }
    gate.open();
    const Json summary = answer.get();
    hold_ = nullptr;
    EXPECT_EQ(stored(), newer);
    EXPECT_EQ(summary, subscription_summary(load_subscription(paths_)));
    EXPECT_EQ(summary["configured"], !remove);
  }
}

}  // namespace
}  // namespace pellix::subscriptions
