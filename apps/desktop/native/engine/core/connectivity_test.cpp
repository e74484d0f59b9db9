#include "engine/core/connectivity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <thread>

#include "engine/core/messages.h"
#include "platform/http/test_support.h"
#include "platform/utf8.h"

namespace pellix::engine::core {
namespace {

namespace http_testing = platform::http::testing;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A check service on 127.0.0.1 that answers with `status` after `delay`.
struct CheckService {
  http_testing::TestServer server;
  int status = 204;
  std::chrono::milliseconds delay{0};
  explicit CheckService(int answer, std::chrono::milliseconds wait = 0ms) : status(answer), delay(wait) {
    server.server().Get(R"(/.*)", [this](const httplib::Request&, httplib::Response& res) {
      server.count();
      std::this_thread::sleep_for(delay);
      res.status = status;
    });
    server.start();
  }
  std::string url(const std::string& path = "/generate_204") const { return server.url(path); }
};

struct Checks {
  http_testing::ProxyEnvironment no_proxy;
  std::array<std::unique_ptr<CheckService>, 3> services;
  Settings settings;
  Checks(int a, int b, int c) {
    const int answers[] = {a, b, c};
    for (int i = 0; i < 3; ++i) {
      services[i] = std::make_unique<CheckService>(answers[i]);
      settings.public_check_urls[i] = services[i]->url();
    }
  }
  int requests(int i) const { return services[i]->server.requests(); }
};

TEST(PublicCheck, TheFirstAddressThatAnswers2xxEndsTheCheck) {
  {
    Checks c(204, 204, 204);
    c.services[0]->delay = 80ms;
    auto latency = check_public_connectivity(c.settings);
    ASSERT_TRUE(latency) << latency.error();
    EXPECT_GE(*latency, 80u);
    EXPECT_LT(*latency, 1000u);
    EXPECT_EQ(c.requests(1) + c.requests(2), 0);
  }
  {
    Checks c(500, 200, 204);
    auto latency = check_public_connectivity(c.settings);
    ASSERT_TRUE(latency) << latency.error();
    EXPECT_EQ(c.requests(0), 1);
    EXPECT_EQ(c.requests(1), 1);
    EXPECT_EQ(c.requests(2), 0);
  }
}

TEST(PublicCheck, AStalledAddressHitsThePerRequestLimitAndItsTimeCounts) {
  Checks c(204, 204, 204);
  c.services[0]->delay = 2s;
  c.services[1]->delay = 100ms;
  auto latency = check_public_connectivity(c.settings, 300ms);
  ASSERT_TRUE(latency) << latency.error();
  EXPECT_GE(*latency, 400u);
  EXPECT_LT(*latency, 1500u);
  EXPECT_EQ(c.requests(2), 0);
}

TEST(PublicCheck, AllFailuresAreJoinedInAddressOrder) {
  Checks c(404, 503, 204);
  c.settings.public_check_urls[2] = "http://127.0.0.1:" + std::to_string(http_testing::unused_port()) + "/generate_204";
  auto latency = check_public_connectivity(c.settings);
  ASSERT_FALSE(latency);
  const std::string expected_start = c.settings.public_check_urls[0] + " 返回 HTTP 404 Not Found；" +
                                     c.settings.public_check_urls[1] + " 返回 HTTP 503 Service Unavailable；" +
                                     c.settings.public_check_urls[2] + "：error sending request for url (";
  EXPECT_THAT(latency.error(), StartsWith(expected_start));
}

TEST(PublicCheck, TheJoinedTextIsCutAt600Characters) {
  Checks c(404, 404, 404);
  for (int i = 0; i < 3; ++i)
    c.settings.public_check_urls[i] = c.services[i]->url("/" + std::string(250, 'p') + "检查");
  auto latency = check_public_connectivity(c.settings);
  ASSERT_FALSE(latency);
  const std::string& text = latency.error();
  EXPECT_EQ(platform::utf8::first_code_points(text, 600), text);
  EXPECT_NE(platform::utf8::first_code_points(text, 599), text);
  EXPECT_TRUE(platform::utf8::is_valid(text));
}

TEST(PublicCheck, NoProxyIsEverUsed) {
  Checks c(204, 204, 204);
  http_testing::TestProxy proxy;
  c.no_proxy.set("HTTP_PROXY", proxy.url());
  c.no_proxy.set("ALL_PROXY", proxy.url());
  ASSERT_TRUE(check_public_connectivity(c.settings));
  EXPECT_TRUE(proxy.request_lines().empty());
  EXPECT_EQ(c.requests(0), 1);
}

}  // namespace
}  // namespace pellix::engine::core
