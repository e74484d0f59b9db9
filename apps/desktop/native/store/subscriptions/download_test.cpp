#include "store/subscriptions/download.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/http/test_support.h"
#include "store/subscriptions/messages.h"
#include "store/subscriptions/test_net.h"

namespace pellix::subscriptions {
namespace {

namespace http = platform::http;
using http::testing::ProxyEnvironment;
using http::testing::TestCa;
using http::testing::TestProxy;
using http::testing::TestServer;
using testing::Gate;
using testing::TestNet;
using namespace std::chrono_literals;

std::string s(std::string_view text) { return std::string(text); }

// ---- addresses ----

class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.add("example.com", {"93.184.215.14"});
    net_.add("xn--bcher-kva.example", {"93.184.215.14"});
    net_.add("dual.example", {"93.184.215.14", "2606:4700::1111"});
    net_.add("mixed.example", {"93.184.215.14", "10.0.0.7"});
    net_.add("mapped.example", {"::ffff:192.168.1.1"});
    net_.add("nat64.example", {"64:ff9b::a00:1"});  // a DNS64 answer for 10.0.0.1
    net_.add("nothing.example", {});
  }
  // The program's own policy: public addresses only.
  Result<CheckedUrl> check(std::string_view text) { return validate_subscription_url(text, net_.policy(false)); }

  TestNet net_;
};

TEST_F(ValidateTest, AddressTable) {
  const std::string long_path(2048 - std::string("https://example.com/").size(), 'a');
  const struct {
    std::string input;
    std::string want;  // the serialised address, or the error text
  } cases[] = {
      {" \t https://Example.COM \n", "https://example.com/"},
      {"\xE3\x80\x80https://example.com/a?b#c\xE3\x80\x80", "https://example.com/a?b#c"},  // U+3000
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"http://dual.example:8080/x", "http://dual.example:8080/x"},
      {"https://example.com/" + long_path, "https://example.com/" + long_path},
      {"https://example.com/" + long_path + "a", s(messages::kBadScheme)},  // 2,049 bytes
      {"", s(messages::kInvalidUrl)},
      {"example.com/sub", s(messages::kInvalidUrl)},
      {"http://", s(messages::kInvalidUrl)},
      {"http://exa mple.com/", s(messages::kInvalidUrl)},
      {"ftp://example.com/", s(messages::kBadScheme)},
      {"file:///etc/passwd", s(messages::kBadScheme)},
      {"javascript:alert(1)", s(messages::kBadScheme)},
      {"http://user@example.com/", s(messages::kBadScheme)},
      {"http://user:@example.com/", s(messages::kBadScheme)},
      {"http://:secret@example.com/", s(messages::kBadScheme)},
      {"http://localhost/", s(messages::kNotPublic)},
      {"http://LOCALHOST:8080/", s(messages::kNotPublic)},
      {"http://api.localhost/", s(messages::kNotPublic)},
      {"http://printer.Local/", s(messages::kNotPublic)},
      {"http://127.0.0.1/", s(messages::kNotPublic)},
      {"http://2130706433/", s(messages::kNotPublic)},
      {"http://0x7f.1/", s(messages::kNotPublic)},
      {"http://127.1/", s(messages::kNotPublic)},
      {"http://10.1.2.3/", s(messages::kNotPublic)},
      {"http://100.64.0.1/", s(messages::kNotPublic)},
      {"http://192.0.3.1/", s(messages::kNotPublic)},
      {"http://203.0.114.1/", s(messages::kNotPublic)},
      {"http://[::1]/", s(messages::kNotPublic)},
      {"http://[fd00::1]/", s(messages::kNotPublic)},
      {"http://[fc00::1]/", s(messages::kNotPublic)},
      {"http://[fe80::1]/", s(messages::kNotPublic)},
      {"http://[::ffff:127.0.0.1]/", s(messages::kNotPublic)},
      {"http://[::ffff:192.168.1.1]/", s(messages::kNotPublic)},
      {"http://[64:ff9b::c0a8:101]/", s(messages::kNotPublic)},
      {"http://[64:ff9b:1:c0a8:1:100::]/", s(messages::kNotPublic)},
      {"http://[2002:c0a8:101::1]/", s(messages::kNotPublic)},
      {"http://[::192.168.1.1]/", s(messages::kNotPublic)},
      {"http://[fec0::1]/", s(messages::kNotPublic)},
      {"http://[64:ff9b::808:808]/", "http://[64:ff9b::808:808]/"},
      {"http://100.128.0.1/", "http://100.128.0.1/"},
      {"http://192.1.0.1/", "http://192.1.0.1/"},
      {"http://[2001:db8::1]/", "http://[2001:db8::1]/"},
      {"http://mixed.example/", s(messages::kNotPublic)},  // one public, one private answer
      {"http://mapped.example/", s(messages::kNotPublic)},
      {"http://nat64.example/", s(messages::kNotPublic)},
      {"http://nothing.example/", s(messages::kNotPublic)},
      {"http://unknown.example/", s(messages::kLookupFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Result<CheckedUrl> checked = check(c.input);
    EXPECT_EQ(checked ? checked->url.href() : checked.error(), c.want);
  }
}

TEST_F(ValidateTest, LooksUpWithThePortOrTheSchemesDefaultAndKeepsTheAnswers) {
  auto checked = check("http://dual.example:8080/");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->addresses.size(), 2u);
  ASSERT_TRUE(check("https://example.com/"));
  ASSERT_TRUE(check("http://example.com/"));
  ASSERT_TRUE(check("https://example.com:80/"));
  ASSERT_TRUE(check("http://192.1.0.1/"));  // a literal is never looked up
  EXPECT_EQ(net_.lookups(),
            (std::vector<std::string>{"dual.example:8080", "example.com:443", "example.com:80", "example.com:80"}));
  EXPECT_TRUE(check("http://192.1.0.1/")->addresses.empty());
}

// IPv6 forms that carry an IPv4 address are judged by the address they carry, at the place their
// layout puts it; a neighbour of each form is an ordinary IPv6 address.
TEST(PublicIp, FormsCarryingAnIpv4AddressAreJudgedByIt) {
  const struct {
    const char* address;
    bool is_public;
  } cases[] = {
      // IPv4-compatible, ::/96
      {"::127.0.0.1", false},
      {"::192.168.1.1", false},
      {"::8.8.8.8", true},
      {"::1:0:0:0", true},  // outside ::/96
      // NAT64, well-known prefix 64:ff9b::/96
      {"64:ff9b::c0a8:101", false},  // 192.168.1.1
      {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::127.0.0.1", false},
      {"64:ff9b::a9fe:a9fe", false},      // 169.254.169.254, the cloud metadata service
      {"64:ff9b::808:808", true},         // 8.8.8.8
      {"64:ff9b:0:0:1::c0a8:101", true},  // outside the /96: an ordinary address
      // NAT64, local-use prefix 64:ff9b:1::/48, the IPv4 address around the reserved octet
      {"64:ff9b:1:c0a8:1:100::", false},  // 192.168.1.1
      {"64:ff9b:1:7f00:0:100::", false},  // 127.0.0.1
      {"64:ff9b:1:808:8:800::", true},    // 8.8.8.8
      // 6to4, 2002::/16
      {"2002:c0a8:101::1", false},  // 192.168.1.1
      {"2002:7f00:1::", false},     // 127.0.0.1
      {"2002:a00:1:1::1", false},   // 10.0.0.1
      {"2002:808:808::1", true},    // 8.8.8.8
      {"2003:c0a8:101::1", true},   // outside 2002::/16
      // IPv4-mapped, ::ffff:0:0/96
      {"::ffff:c0a8:101", false},
      {"::ffff:169.254.169.254", false},
      {"::fffe:c0a8:101", true},  // neither compatible nor mapped
  };
  for (const auto& c : cases) {
    auto address = platform::net::parse_ip(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(is_public_ip(*address), c.is_public) << c.address;
  }
}

TEST(PublicIp, Blocks) {
  const struct {
    const char* address;
    bool is_public;
  } cases[] = {
      {"0.0.0.0", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"126.255.255.255", true},
      {"127.0.0.1", false},
      {"127.255.255.255", false},
      {"128.0.0.0", true},
      {"223.255.255.255", true},
      {"224.0.0.0", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"169.253.255.255", true},
      {"169.254.0.0", false},
      {"169.254.255.255", false},
      {"169.255.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"191.255.255.255", true},
      {"192.0.0.0", false},
      {"192.0.2.1", false},
      {"192.0.3.1", false},
      {"192.0.255.255", false},
      {"192.1.0.1", true},
      {"192.88.98.255", true},
      {"192.88.99.0", false},
      {"192.88.99.255", false},
      {"192.88.100.0", true},
      {"192.167.255.255", true},
      {"192.168.0.0", false},
      {"192.168.255.255", false},
      {"192.169.0.0", true},
      {"198.17.255.255", true},
      {"198.18.0.0", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.50.255.255", true},
      {"198.51.0.0", false},
      {"198.51.100.1", false},
      {"198.51.255.255", false},
      {"198.52.0.0", true},
      {"202.255.255.255", true},
      {"203.0.0.0", false},
      {"203.0.113.1", false},
      {"203.0.255.255", false},
      {"203.1.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"8.8.8.8", true},
      {"::", false},
      {"::1", false},
      {"::2", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"fbff:ffff::1", true},
      {"fc00::", false},
      {"fdff:ffff::1", false},
      {"fe7f::1", true},
      {"fe80::1", false},
      {"febf:ffff::1", false},
      {"fec0::1", false},
      {"feff:ffff::1", false},
      {"ff02::1", true},
      {"2001:db8::1", true},
      {"2606:4700::1111", true},
      {"::1:ffff:7f00:1", true},
  };
  for (const auto& c : cases) {
    auto address = platform::net::parse_ip(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(is_public_ip(*address), c.is_public) << c.address;
  }
}

// ---- the header ----

TEST(Userinfo, HeaderTable) {
  using T = SubscriptionTraffic;
  const struct {
    const char* header;
    std::optional<T> traffic;
    std::optional<std::uint64_t> expire;
  } cases[] = {
      {"upload=1; download=2; total=3; expire=0", T{1, 2, 3}, std::nullopt},
      {"UPLOAD = +10 ;Download= 20;  TOTAL =30 ; Expire=+1700000000", T{10, 20, 30}, 1700000000},
      {"upload=1; download=2; total=3; upload=x", std::nullopt, std::nullopt},
      {"upload=x; download=2; total=3; upload=1", T{1, 2, 3}, std::nullopt},
      {"upload=1;download=2;total=3;expire=5;expire=0", T{1, 2, 3}, std::nullopt},
      {"expire=0;expire=7", std::nullopt, 7},
      {"upload=18446744073709551615;download=0;total=18446744073709551616", std::nullopt, std::nullopt},
      {"upload=18446744073709551615;download=0;total=18446744073709551615",
       T{18446744073709551615ull, 0, 18446744073709551615ull}, std::nullopt},
      {"upload=-1;download=2;total=3", std::nullopt, std::nullopt},
      {"upload=+;download=2;total=3", std::nullopt, std::nullopt},
      {"upload=++1;download=2;total=3", std::nullopt, std::nullopt},
      {"upload==1;download=2;total=3", std::nullopt, std::nullopt},
      {"upload=1 2;download=2;total=3", std::nullopt, std::nullopt},
      {"upload=;download=2;total=3", std::nullopt, std::nullopt},
      {"upload=1;download=2", std::nullopt, std::nullopt},
      {"upload=1;;download=2;noequals;foo=bar;total=3;", T{1, 2, 3}, std::nullopt},
      {"\xE3\x80\x80upload=\xE3\x80\x80"
       "1;download=2;total=3",
       T{1, 2, 3}, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"expire=1.5", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    SubscriptionUserinfo info = parse_subscription_userinfo(c.header);
    EXPECT_EQ(info.traffic, c.traffic);
    EXPECT_EQ(info.expire_at, c.expire);
  }
}

// ---- downloads from local servers ----

// Test servers answer for names under .test, which the test's table points at 127.0.0.1; the
// system resolver knows none of them, so a request that reaches its server was pinned.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"sub.test", "other.test", "sub.test.", "pinned.test"}) net_.add(name, {"127.0.0.1"});
    net_.add("private.test", {"192.168.1.20"});
    net_.add("loopback.test", {"127.0.0.2"});
  }

  DownloadOptions options(std::chrono::milliseconds timeout = kRequestTimeout) {
    DownloadOptions o;
    o.net = net_.policy();
    o.timeout = timeout;
    o.proxy = http::Proxy::direct();
    return o;
  }
  std::string at(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(server_.port()) + path;
  }
  Result<FetchedSubscription> get(const std::string& path, std::chrono::milliseconds timeout = kRequestTimeout) {
    return download_subscription(at("sub.test", path), options(timeout));
  }
  std::string error_of(const std::string& path) {
    auto result = get(path);
    return result ? "ok: " + result->content : result.error();
  }

  ProxyEnvironment no_proxy_;
  TestNet net_;
  TestServer server_;
};

TEST_F(DownloadTest, FollowsThreeRedirectsOfEveryFormKeepingTheNameAndTheUserAgent) {
  std::vector<std::string> seen;
  std::mutex seen_lock;
  auto record = [&](const httplib::Request& request) {
    std::lock_guard guard(seen_lock);
    seen.push_back(request.path + " " + request.get_header_value("Host") + " " +
                   request.get_header_value("User-Agent"));
  };
  std::string absolute;  // the port is known once the server runs
  server_.server().Get("/one", [&](const httplib::Request& q, httplib::Response& r) {
    record(q);
    r.status = 301;
    r.set_header("Location", "/two?x=1");
  });
  server_.server().Get("/two", [&](const httplib::Request& q, httplib::Response& r) {
    record(q);
    r.status = 307;
    r.set_header("Location", absolute);
  });
  server_.server().Get("/dir/three", [&](const httplib::Request& q, httplib::Response& r) {
    record(q);
    r.status = 308;
    r.set_header("Location", "four");  // relative to /dir/
  });
  server_.server().Get("/dir/four", [&](const httplib::Request& q, httplib::Response& r) {
    record(q);
    r.set_header("subscription-userinfo", "upload=1; download=2; total=3; expire=0");
    r.set_content("vmess://line", "text/plain");
  });
  server_.start();
  absolute = at("other.test", "/dir/three");

  auto fetched = download_subscription("  " + at("SUB.test", "/one") + " ", options());
  ASSERT_TRUE(fetched) << fetched.error();
  const std::string port = std::to_string(server_.port());
  EXPECT_EQ(to_json(*fetched), Json::parse(R"({"content":"vmess://line","expireAt":null,
                            "traffic":{"downloadBytes":2,"totalBytes":3,"uploadBytes":1},
                            "url":"http://other.test:)" +
                                           port + R"(/dir/four"})"));
  const std::string agent = s(kUserAgent);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "/one sub.test:" + port + " " + agent, "/two sub.test:" + port + " " + agent,
                      "/dir/three other.test:" + port + " " + agent, "/dir/four other.test:" + port + " " + agent}));
}

TEST_F(DownloadTest, AFourthRedirectIsRefusedAndAnEmptyLocationRepeatsTheAddress) {
  server_.server().Get(R"(/hop/(\d+))", [&](const httplib::Request& q, httplib::Response& r) {
    server_.count();
    r.status = 302;
    r.set_header("Location", "/hop/" + std::to_string(std::stoi(q.matches[1]) + 1));
  });
  server_.server().Get("/same", [&](const httplib::Request&, httplib::Response& r) {
    server_.count();
    r.status = 303;
    r.set_header("Location", "");
  });
  server_.start();
  EXPECT_EQ(error_of("/hop/0"), messages::kTooManyRedirects);
  EXPECT_EQ(server_.requests(), 4);
  EXPECT_EQ(error_of("/same"), messages::kTooManyRedirects);
  EXPECT_EQ(server_.requests(), 8);
}

TEST_F(DownloadTest, RedirectsThatCannotBeFollowed) {
  const struct {
    int status;
    const char* location;  // nullptr: no Location header
    std::string want;
  } cases[] = {
      {304, nullptr, s(messages::kBadRedirect)},
      {302, nullptr, s(messages::kBadRedirect)},
      {302, "/caf\xC3\xA9", s(messages::kBadRedirect)},
      {302, "http://[oops/", s(messages::kBadRedirect)},
      {302, "http://10.1.2.3/", s(messages::kNotPublic)},
      {302, "http://[::1]/", s(messages::kNotPublic)},
      {307, "http://localhost/", s(messages::kNotPublic)},
      {301, "//private.test/x", s(messages::kNotPublic)},
      {301, "http://loopback.test/", s(messages::kNotPublic)},
      {302, "http://nowhere.test/", s(messages::kLookupFailed)},
      {302, "ftp://other.test/", s(messages::kBadScheme)},
      {302, "http://user:pw@other.test/", s(messages::kBadScheme)},
  };
  int index = 0;
  for (const auto& c : cases) {
    server_.server().Get("/r" + std::to_string(index++), [c](const httplib::Request&, httplib::Response& r) {
      r.status = c.status;
      if (c.location != nullptr) r.set_header("Location", c.location);
    });
  }
  server_.start();
  index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location != nullptr ? c.location : "(none)");
    EXPECT_EQ(error_of("/r" + std::to_string(index++)), c.want);
  }
}

TEST_F(DownloadTest, StatusOutsideSuccessNamesTheCode) {
  server_.server().Get(R"(/status/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
    r.status = std::stoi(q.matches[1]);
    r.set_content("<html>error page</html>", "text/html");
  });
  server_.start();
  EXPECT_EQ(error_of("/status/404"), "订阅服务器返回 HTTP 404。");
  EXPECT_EQ(error_of("/status/500"), "订阅服务器返回 HTTP 500。");
  EXPECT_EQ(error_of("/status/204"), "ok: ");
}

TEST_F(DownloadTest, BodyCapWithAndWithoutALength) {
  const std::string full(kMaxBodyBytes, 'a');
  server_.server().Get("/exact",
                       [&](const httplib::Request&, httplib::Response& r) { r.set_content(full, "text/plain"); });
  server_.server().Get("/over",
                       [&](const httplib::Request&, httplib::Response& r) { r.set_content(full + "a", "text/plain"); });
  // Chunked, so no length announces the size: the cap must hold while reading.
  server_.server().Get("/stream", [&](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      const size_t total = kMaxBodyBytes + 1;
      if (offset >= total) {
        sink.done();
        return true;
      }
      const std::string piece(std::min<size_t>(65536, total - offset), 'b');
      return sink.write(piece.data(), piece.size());
    });
  });
  server_.start();
  auto exact = get("/exact");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->content.size(), kMaxBodyBytes);
  EXPECT_EQ(error_of("/over"), messages::kTooLarge);
  EXPECT_EQ(error_of("/stream"), messages::kTooLarge);
}

TEST_F(DownloadTest, ContentIsUtf8WithoutLeadingByteOrderMarksOrSurroundingWhiteSpace) {
  const struct {
    std::string body;
    std::string want;  // content, or the error text
  } cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF  \r\nc3M6Ly9saW5l\n\n", "c3M6Ly9saW5l"},
      {" \xEF\xBB\xBFtext", "\xEF\xBB\xBFtext"},  // only marks at the very start go
      {"\xE3\x80\x80\xC2\xA0proxies: []\xE2\x80\xA8", "proxies: []"},
      {" \t\r\n ", ""},
      {"", ""},
      {"caf\xE9", s(messages::kNotUtf8)},       // Latin-1
      {"line\xE4\xBD", s(messages::kNotUtf8)},  // cut inside a sequence
      {"\xED\xA0\x80", s(messages::kNotUtf8)},  // a surrogate
  };
  int index = 0;
  for (const auto& c : cases) {
    server_.server().Get("/b" + std::to_string(index++),
                         [c](const httplib::Request&, httplib::Response& r) { r.set_content(c.body, "text/plain"); });
  }
  server_.start();
  index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(index);
    auto fetched = get("/b" + std::to_string(index++));
    EXPECT_EQ(fetched ? fetched->content : fetched.error(), c.want);
  }
}

TEST_F(DownloadTest, AnUnusableUserinfoHeaderIsIgnoredWhole) {
  server_.server().Get("/latin", [](const httplib::Request&, httplib::Response& r) {
    r.set_header("Subscription-Userinfo", "upload=1; download=2; total=3; expire=1700000000; n=\xC3\xA9");
    r.set_content("x", "text/plain");
  });
  server_.server().Get("/two", [](const httplib::Request&, httplib::Response& r) {
    r.set_header("subscription-userinfo", "upload=1; download=2; total=3");
    r.set_header("subscription-userinfo", "expire=1700000000");  // only the first counts
    r.set_content("x", "text/plain");
  });
  server_.start();
  auto latin = get("/latin");
  ASSERT_TRUE(latin) << latin.error();
  EXPECT_EQ(to_json(*latin)["traffic"], nullptr);
  EXPECT_EQ(to_json(*latin)["expireAt"], nullptr);
  auto two = get("/two");
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->userinfo.traffic, (SubscriptionTraffic{1, 2, 3}));
  EXPECT_EQ(two->userinfo.expire_at, std::nullopt);
}

TEST_F(DownloadTest, AServerThatStallsRunsOutOfTime) {
  // Held by the handlers: the body's provider may be called again after the test body is done.
  const auto release = std::make_shared<Gate>();
  server_.server().Get("/headers", [release](const httplib::Request&, httplib::Response& r) {
    release->wait();
    r.set_content("late", "text/plain");
  });
  server_.server().Get("/body", [release](const httplib::Request&, httplib::Response& r) {
    r.set_content_provider(100, "text/plain", [release](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("half", 4);
      release->wait();
      return false;
    });
  });
  server_.start();
  const auto started = std::chrono::steady_clock::now();
  auto headers = get("/headers", 300ms);
  auto body = get("/body", 300ms);
  const auto spent = std::chrono::steady_clock::now() - started;
  release->open();
  EXPECT_EQ(headers ? "ok" : headers.error(), messages::kNoResponse);
  EXPECT_EQ(body ? "ok" : body.error(), messages::kReadFailed);
  EXPECT_LT(spent, 5s);
}

TEST_F(DownloadTest, NoServer) {
  net_.add("closed.test", {"127.0.0.1"});
  auto result =
      download_subscription("http://closed.test:" + std::to_string(http::testing::unused_port()) + "/", options());
  EXPECT_EQ(result ? "ok" : result.error(), messages::kNoResponse);
}

// The request connects only where the check approved, whatever the system's resolver would say:
// a name only the test's table knows is reached, in both spellings of a fully qualified name,
// and over TLS with the name verified.
TEST_F(DownloadTest, RequestsArePinnedToTheApprovedAddresses) {
  server_.server().Get("/", [](const httplib::Request& q, httplib::Response& r) {
    r.set_content(q.get_header_value("Host"), "text/plain");
  });
  server_.start();
  const std::string port = std::to_string(server_.port());
  auto dotted = download_subscription(at("sub.test.", "/"), options());
  ASSERT_TRUE(dotted) << dotted.error();
  EXPECT_EQ(dotted->content, "sub.test.:" + port);

  TestCa ca;
  TestServer tls(ca);
  tls.server().Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("secure", "text/plain"); });
  tls.start();
  DownloadOptions secure = options();
  secure.extra_root_certificates = {ca.root_pem()};
  auto fetched = download_subscription("https://pinned.test:" + std::to_string(tls.port()) + "/", secure);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->content, "secure");
  // The same server under a name its certificate does not carry is refused.
  net_.add("wrong.test", {"127.0.0.1"});
  auto wrong = download_subscription("https://wrong.test:" + std::to_string(tls.port()) + "/", secure);
  EXPECT_EQ(wrong ? "ok" : wrong.error(), messages::kNoResponse);
}

// Through a proxy the proxy connects, but what it is asked for is still checked first.
TEST_F(DownloadTest, ThroughAProxyTheTargetIsStillChecked) {
  TestProxy proxy;
  DownloadOptions via = options();
  via.proxy = http::Proxy::http(proxy.url());
  auto refused = download_subscription("http://private.test/list", via);
  EXPECT_EQ(refused ? "ok" : refused.error(), messages::kNotPublic);
  EXPECT_TRUE(proxy.request_lines().empty());
  auto proxied = download_subscription("http://sub.test/list", via);
  ASSERT_TRUE(proxied) << proxied.error();
  EXPECT_EQ(proxied->content, "proxied");
}

}  // namespace
}  // namespace pellix::subscriptions
