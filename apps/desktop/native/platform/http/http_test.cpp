#include "platform/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/messages.h"
#include "platform/http/root_certificates.h"
#include "platform/http/test_support.h"

namespace pellix::platform::http {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ProxyEnvironment;
using ::testing::StartsWith;
using testing::TestCa;
using testing::TestProxy;
using testing::TestServer;

using namespace std::chrono_literals;

std::string describe(const Error& error) {
  std::string text;
  for (const std::string& part : error.chain) text += (text.empty() ? "" : " | ") + part;
  return text;
}

// Blocks a server handler until the test lets it go. It must outlive the server whose handlers
// wait on it: a handler may reach its wait after the test has finished.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // True when opened within the wait.
  bool wait(std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

Client make_client(ClientOptions options = {}) {
  auto client = Client::create(std::move(options));
  if (!client) throw std::runtime_error(describe(client.error()));
  return *client;
}

ClientOptions direct_options() {
  ClientOptions options;
  options.proxy = Proxy::direct();
  return options;
}

constexpr size_t kThreeMiB = 3 * 1024 * 1024;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    httplib::Server& s = server_.server();
    s.Get("/hello", [this](const httplib::Request&, httplib::Response& res) {
      server_.count();
      res.set_header("X-Twice", "first");
      res.set_header("x-twice", "second");
      res.set_content("hello world", "text/plain");
    });
    s.Get("/ua", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.has_header("User-Agent") ? req.get_header_value("User-Agent") : "<none>", "text/plain");
    });
    const auto echo = [](const httplib::Request& req, httplib::Response& res) {
      const std::string type = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "<none>";
      res.set_content(req.method + "|" + req.body + "|" + type, "text/plain");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("done", "text/plain");
      } else {
        res.set_redirect("/redirect/" + std::to_string(left - 1), 302);
      }
    });
    s.Post(R"(/post-redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", "/echo");
    });
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", "/hello");
    });
    s.Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>", "text/plain");
    });
    s.Get("/to-same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/auth"); });
    s.Get("/to-other", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://other.test:" + std::to_string(server_.port()) + "/auth");
    });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
    s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'a'), "application/octet-stream");
    });
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        static const std::string chunk(64 * 1024, 'z');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    s.Get("/stall-headers", [this](const httplib::Request&, httplib::Response& res) {
      stalled_ = true;
      gate_.wait();
      res.set_content("late", "text/plain");
    });
    s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "text/plain", [this](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(std::string(500, 'x').data(), 500);
        stalled_ = true;
        gate_.wait();
        return false;
      });
    });
    s.Get("/later", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        gate_.wait();
        body_sent_ = true;
        sink.write("late body", 9);
        sink.done();
        return true;
      });
    });
    server_.start();
  }

  // Opened before the server stops, so a stalled handler lets go; destroyed after it has stopped,
  // so a handler that reaches its wait late never waits on a gate that is gone.
  ~HttpClientTest() override { gate_.open(); }

  ProxyEnvironment environment_;
  std::atomic<bool> stalled_{false};  // a stalling handler has reached its wait (outlives the server)
  Gate gate_;
  TestServer server_;
  std::atomic<bool> body_sent_{false};
};

// ---- texts ----

bool libcurl_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libcurl") != std::string::npos) return true;
  return false;
}

// The window's process starts without libcurl and its TLS tree; the first client brings them.
TEST(HttpLibraryLoading, LibcurlIsLoadedByTheFirstClientNotAtStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where no client was made yet
  EXPECT_EXIT(
      {
        if (libcurl_mapped()) {
          std::fputs("libcurl mapped before any client", stderr);
          std::_Exit(1);
        }
        auto client = Client::create();
        if (!client) {
          std::fputs(describe(client.error()).c_str(), stderr);
          std::_Exit(2);
        }
        if (!libcurl_mapped()) {
          std::fputs("libcurl not mapped after a client was made", stderr);
          std::_Exit(3);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ReasonPhrase, StandardTable) {
  const std::vector<std::pair<int, std::string_view>> cases = {{200, "OK"},
                                                               {204, "No Content"},
                                                               {301, "Moved Permanently"},
                                                               {404, "Not Found"},
                                                               {429, "Too Many Requests"},
                                                               {500, "Internal Server Error"},
                                                               {503, "Service Unavailable"},
                                                               {511, "Network Authentication Required"},
                                                               {418, ""},
                                                               {599, ""},
                                                               {0, ""}};
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(ErrorChainMessage, JoinsDisplayAndFirstFourSources) {
  Error error{Error::Kind::request, false, {"top", "one", "two", "three", "four", "five", "six"}};
  EXPECT_EQ(error_chain_message(error), "top：one：two：three：four");
  error.chain = {"alone"};
  EXPECT_EQ(error_chain_message(error), "alone");
  // Repeated texts stay.
  error.chain = {"a: b", "b"};
  EXPECT_EQ(error_chain_message(error), "a: b：b");
}

TEST(ErrorChainMessage, CutsAt320CodePoints) {
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "错";
  Error error{Error::Kind::request, false, {wide}};
  EXPECT_EQ(error_chain_message(error), wide.substr(0, 320 * 3));

  // The cut falls inside the joiner's neighbourhood: 319 ASCII letters, "：" is the 320th.
  error.chain = {std::string(319, 'x'), "cause"};
  EXPECT_EQ(error_chain_message(error), std::string(319, 'x') + "：");
}

// ---- requests and responses ----

TEST_F(HttpClientTest, GetReturnsStatusHeadersBodyAndAddress) {
  const Client client = make_client(direct_options());
  auto response = client.get(server_.url("/hello"));
  ASSERT_TRUE(response) << describe(response.error());
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->url(), server_.url("/hello"));
  EXPECT_EQ(response->header("X-TWICE"), "first");
  EXPECT_EQ(response->header("content-type"), "text/plain");
  EXPECT_EQ(response->header("X-Missing"), std::nullopt);
  auto body = std::move(*response).body();
  ASSERT_TRUE(body) << describe(body.error());
  EXPECT_EQ(*body, "hello world");
  // The head stays readable after the body was taken.
  EXPECT_EQ(response->status(), 200);
}

TEST_F(HttpClientTest, UserAgentIsSentOrLeftOut) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"Pellix/1.0 subscription-import", "Pellix/1.0 subscription-import"}, {std::nullopt, "<none>"}};
  for (const auto& [agent, seen] : cases) {
    ClientOptions options = direct_options();
    options.user_agent = agent;
    auto response = make_client(options).get(server_.url("/ua"));
    ASSERT_TRUE(response) << describe(response.error());
    EXPECT_EQ(std::move(*response).body().value_or("<error>"), seen);
  }
}

TEST_F(HttpClientTest, PostSendsBodyAndOnlyTheCallersHeaders) {
  const Client client = make_client(direct_options());
  Request request;
  request.method = Method::post;
  request.url = server_.url("/echo");
  request.body = R"({"a":1})";
  request.headers = {{"Content-Type", "application/json"}};
  auto response = client.send(request);
  ASSERT_TRUE(response) << describe(response.error());
  EXPECT_EQ(std::move(*response).body().value_or("<error>"), R"(POST|{"a":1}|application/json)");

  // No Content-Type of libcurl's own ("application/x-www-form-urlencoded").
  request.headers.clear();
  request.body = "x=1";
  response = client.send(request);
  ASSERT_TRUE(response) << describe(response.error());
  EXPECT_EQ(std::move(*response).body().value_or("<error>"), "POST|x=1|<none>");
}

TEST_F(HttpClientTest, RefusesMalformedRequestsBeforeSending) {
  const Client client = make_client(direct_options());
  std::vector<Request> requests;
  for (const std::string url : {"not a url", "ftp://127.0.0.1/", "", "file:///etc/passwd"}) {
    requests.push_back(Request{.url = url});
  }
  requests.push_back(Request{.url = server_.url("/hello"), .headers = {{"X-Evil", "a\r\nX-Injected: 1"}}});
  requests.push_back(Request{.url = server_.url("/hello"), .headers = {{"Bad Name", "v"}}});
  requests.push_back(Request{.url = server_.url("/hello"), .pinned_hosts = {{"pinned.test", 80, {"not-an-ip"}}}});
  requests.push_back(Request{.url = server_.url("/hello"), .pinned_hosts = {{"pinned.test", 80, {}}}});
  for (const Request& request : requests) {
    auto response = client.send(request);
    ASSERT_FALSE(response) << request.url;
    EXPECT_EQ(response.error().kind, Error::Kind::builder) << describe(response.error());
  }
  EXPECT_EQ(server_.requests(), 0);
}

TEST_F(HttpClientTest, ConnectionRefusedCarriesTheSystemError) {
  const int port = testing::unused_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto response = make_client(direct_options()).get(url);
  ASSERT_FALSE(response);
  const Error& error = response.error();
  EXPECT_EQ(error.kind, Error::Kind::request);
  EXPECT_FALSE(error.timed_out);
  EXPECT_EQ(error.display(), "error sending request for url (" + url + ")");
  EXPECT_EQ(error.chain.back(), "Connection refused (os error 111)") << describe(error);
  EXPECT_GE(error.sources().size(), 2u);
}

// ---- redirects ----

TEST_F(HttpClientTest, RedirectsOffReturnTheRedirectItself) {
  ClientOptions options = direct_options();
  options.follow_redirects = false;
  auto response = make_client(options).get(server_.url("/redirect/1"));
  ASSERT_TRUE(response) << describe(response.error());
  EXPECT_EQ(response->status(), 302);
  EXPECT_EQ(response->header("Location"), "/redirect/0");
  EXPECT_EQ(response->url(), server_.url("/redirect/1"));
}

TEST_F(HttpClientTest, RedirectsOnFollowTenHopsAndReportTheFinalAddress) {
  const Client client = make_client(direct_options());
  auto response = client.get(server_.url("/redirect/10"));
  ASSERT_TRUE(response) << describe(response.error());
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->url(), server_.url("/redirect/0"));
  EXPECT_EQ(std::move(*response).body().value_or("<error>"), "done");

  auto too_many = client.get(server_.url("/redirect/11"));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, Error::Kind::redirect);
  EXPECT_THAT(
      too_many.error().chain,
      ElementsAre("error following redirect for url (" + server_.url("/redirect/1") + ")", "too many redirects"));
}

TEST_F(HttpClientTest, RedirectMethodRules) {
  struct Case {
    int status;
    std::string seen;
  };
  const std::vector<Case> cases = {{301, "GET||<none>"},
                                   {302, "GET||<none>"},
                                   {303, "GET||<none>"},
                                   {307, "POST|payload|text/plain"},
                                   {308, "POST|payload|text/plain"}};
  const Client client = make_client(direct_options());
  for (const Case& c : cases) {
    Request request{.method = Method::post,
                    .url = server_.url("/post-redirect/" + std::to_string(c.status)),
                    .headers = {{"Content-Type", "text/plain"}},
                    .body = "payload"};
    auto response = client.send(request);
    ASSERT_TRUE(response) << describe(response.error());
    EXPECT_EQ(response->url(), server_.url("/echo"));
    EXPECT_EQ(std::move(*response).body().value_or("<error>"), c.seen) << c.status;
  }
}

TEST_F(HttpClientTest, OtherRedirectAnswersAreFinal) {
  const Client client = make_client(direct_options());
  for (int status : {300, 304, 305}) {
    auto response = client.get(server_.url("/status/" + std::to_string(status)));
    ASSERT_TRUE(response) << describe(response.error());
    EXPECT_EQ(response->status(), status);
  }
  auto to_file = client.get(server_.url("/to-file"));
  ASSERT_FALSE(to_file);
  EXPECT_EQ(to_file.error().kind, Error::Kind::redirect) << describe(to_file.error());
}

TEST_F(HttpClientTest, CredentialsDoNotFollowToAnotherOrigin) {
  const Client client = make_client(direct_options());
  const auto fetch = [&](const std::string& path) {
    Request request{.url = server_.url(path),
                    .headers = {{"Authorization", "Bearer secret"}},
                    .pinned_hosts = {{"other.test", static_cast<std::uint16_t>(server_.port()), {"127.0.0.1"}}}};
    auto response = client.send(request);
    if (!response) return describe(response.error());
    return std::move(*response).body().value_or("<error>");
  };
  EXPECT_EQ(fetch("/to-same"), "Bearer secret");
  EXPECT_EQ(fetch("/to-other"), "<none>");
}

// ---- time limit, byte cap, headers only ----

TEST_F(HttpClientTest, TimeLimitCoversTheBody) {
  ClientOptions options = direct_options();
  // Long enough for the headers to arrive on a loaded machine (sanitizer builds run in
  // parallel), since only the body's stall may use the limit up.
  options.timeout = 2s;
  auto response = make_client(options).get(server_.url("/stall-body"));
  ASSERT_TRUE(response) << describe(response.error());
  EXPECT_EQ(response->status(), 200);
  auto body = std::move(*response).body();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, Error::Kind::body);
  EXPECT_TRUE(body.error().timed_out) << describe(body.error());
  EXPECT_EQ(body.error().display(), "error reading a body from connection");
}

TEST_F(HttpClientTest, TimeLimitCoversWaitingForHeaders) {
  ClientOptions options = direct_options();
  options.timeout = 300ms;
  auto response = make_client(options).get(server_.url("/stall-headers"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, Error::Kind::request);
  EXPECT_TRUE(response.error().timed_out) << describe(response.error());
}

// A request without a time limit whose server stalls ends as soon as its cancel check says so,
// whether it waits for the headers or for the rest of the body.
TEST_F(HttpClientTest, ACancelEndsARequestThatWaitsForHeadersOrBody) {
  const Client client = make_client(direct_options());
  const auto check = [this] { return stalled_.load(); };
  {
    stalled_ = false;
    Request request;
    request.url = server_.url("/stall-headers");
    request.cancelled = check;
    const auto start = std::chrono::steady_clock::now();
    auto response = client.send(std::move(request));
    ASSERT_FALSE(response) << "the server's late answer came through";
    EXPECT_EQ(response.error().kind, Error::Kind::request);
    EXPECT_TRUE(response.error().cancelled) << describe(response.error());
    EXPECT_FALSE(response.error().timed_out);
    EXPECT_EQ(describe(response.error()),
              "error sending request for url (" + server_.url("/stall-headers") + ") | operation cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the cancel waited for the server";
  }
  {
    stalled_ = false;
    Request request;
    request.url = server_.url("/stall-body");
    // The server stalls once its first part is out, which may be before the headers are read.
    std::atomic<bool> reading_body = false;
    request.cancelled = [&] { return reading_body && stalled_; };
    auto response = client.send(std::move(request));
    ASSERT_TRUE(response) << describe(response.error());
    reading_body = true;
    const auto start = std::chrono::steady_clock::now();
    auto body = std::move(*response).body();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, Error::Kind::body);
    EXPECT_TRUE(body.error().cancelled) << describe(body.error());
    EXPECT_EQ(describe(body.error()), "error reading a body from connection | operation cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the cancel waited for the server";
  }
  // A check that never says so changes nothing.
  Request request;
  request.url = server_.url("/hello");
  request.cancelled = [] { return false; };
  auto response = client.send(std::move(request));
  ASSERT_TRUE(response) << describe(response.error());
  EXPECT_EQ(std::move(*response).body().value_or("(failed)"), "hello world");
}

TEST_F(HttpClientTest, ByteCapStopsReadingOnceExceeded) {
  const Client client = make_client(direct_options());
  const auto fetch = [&](const std::string& path) {
    auto response = client.send(Request{.url = server_.url(path), .max_body_bytes = kThreeMiB});
    if (!response) throw std::runtime_error(describe(response.error()));
    return std::move(*response).body();
  };
  auto exact = fetch("/bytes/" + std::to_string(kThreeMiB));
  ASSERT_TRUE(exact) << describe(exact.error());
  EXPECT_EQ(exact->size(), kThreeMiB);

  auto over = fetch("/bytes/" + std::to_string(kThreeMiB + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Error::Kind::body_too_large);
  EXPECT_THAT(over.error().display(), HasSubstr(std::to_string(kThreeMiB)));

  // A body that never ends: only the cap ends the read.
  auto endless = fetch("/endless");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().kind, Error::Kind::body_too_large);
}

// A body whose end the headers do not fix in one way is never taken as complete: an overflowing
// length (which would otherwise mean "read until close"), two lengths that differ, or a length
// the connection closes short of. The same length repeated, and a chunked body whatever its
// stray length says, are read as usual.
TEST(HttpBodyFraming, LengthsThatDoNotGiveOneEndFailTheBody) {
  struct Case {
    const char* name;
    std::string head;  // after the status line
    std::string body;
    std::optional<std::string> read;  // nullopt: body() fails
    std::optional<std::string_view> cause = text::kBadContentLength;
  };
  const std::vector<Case> cases = {
      {"overflowing length", "Content-Length: 99999999999999999999\r\n", "abc", std::nullopt},
      {"one past 63 bits", "Content-Length: 9223372036854775808\r\n", "abc", std::nullopt},
      {"two lengths", "Content-Length: 3\r\nContent-Length: 5\r\n", "abc", std::nullopt},
      {"two lengths, longer first", "Content-Length: 5\r\ncontent-length: 3\r\n", "abcde", std::nullopt},
      {"a list of two lengths", "Content-Length: 3, 5\r\n", "abc", std::nullopt},
      {"closed short of its length", "Content-Length: 10\r\n", "abc", std::nullopt, std::nullopt},
      {"one length twice", "Content-Length: 3\r\nContent-Length: 3\r\n", "abc", "abc"},
      {"a list of one length", "Content-Length: 3, 3\r\n", "abc", "abc"},
      {"chunked", "Transfer-Encoding: chunked\r\nContent-Length: 99999999999999999999\r\n", "3\r\nabc\r\n0\r\n\r\n",
       "abc"},
      {"no length, read to the close", "Connection: close\r\n", "abc", "abc"},
  };
  testing::ProxyEnvironment environment;
  const Client client = make_client(direct_options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CannedServer server("HTTP/1.1 200 OK\r\n" + c.head + "\r\n" + c.body);
    auto response = client.get(server.url("/"));
    ASSERT_TRUE(response) << describe(response.error());
    EXPECT_EQ(response->status(), 200);
    auto body = std::move(*response).body();
    if (c.read) {
      ASSERT_TRUE(body) << describe(body.error());
      EXPECT_EQ(*body, *c.read);
      continue;
    }
    ASSERT_FALSE(body) << "read as complete: " << *body;
    EXPECT_EQ(body.error().kind, Error::Kind::body);
    EXPECT_EQ(body.error().display(), text::kReadingBody);
    if (c.cause) {
      EXPECT_THAT(body.error().sources(), ElementsAre(std::string(*c.cause)));
    }
  }
}

TEST_F(HttpClientTest, SendReturnsAtTheHeadersBeforeTheBodyIsSent) {
  const Client client = make_client(direct_options());
  auto response = client.get(server_.url("/later"));
  ASSERT_TRUE(response) << describe(response.error());
  EXPECT_FALSE(body_sent_.load()) << "send waited for the body";
  EXPECT_EQ(response->status(), 200);
  gate_.open();
  EXPECT_EQ(std::move(*response).body().value_or("<error>"), "late body");
}

// ---- proxies ----

class HttpProxyTest : public HttpClientTest {
 protected:
  std::string proxied_get(const std::string& path) const { return "GET " + server_.url(path) + " HTTP/1.1"; }
  std::string proxied_connect() const { return "CONNECT 127.0.0.1:" + std::to_string(server_.port()) + " HTTP/1.1"; }
  std::string https_url() const { return "https://127.0.0.1:" + std::to_string(server_.port()) + "/hello"; }

  TestProxy proxy_;
};

TEST_F(HttpProxyTest, ExplicitProxyCarriesEveryScheme) {
  environment_.set("NO_PROXY", "*");
  const Client client = make_client(ClientOptions{.proxy = Proxy::http(proxy_.url())});
  auto response = client.get(server_.url("/hello"));
  ASSERT_TRUE(response) << describe(response.error());
  EXPECT_EQ(std::move(*response).body().value_or("<error>"), "proxied");
  EXPECT_FALSE(client.get(https_url()));  // the test proxy refuses tunnels
  EXPECT_THAT(proxy_.request_lines(), ElementsAre(proxied_get("/hello"), proxied_connect()));
  EXPECT_EQ(server_.requests(), 0);
}

TEST_F(HttpProxyTest, NoProxyIgnoresTheEnvironment) {
  environment_.set("HTTP_PROXY", proxy_.url());
  environment_.set("ALL_PROXY", proxy_.url());
  auto response = make_client(direct_options()).get(server_.url("/hello"));
  ASSERT_TRUE(response) << describe(response.error());
  EXPECT_EQ(std::move(*response).body().value_or("<error>"), "hello world");
  EXPECT_THAT(proxy_.request_lines(), IsEmpty());
}

TEST_F(HttpProxyTest, EnvironmentVariablesInEitherCase) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> variables;  // "<proxy>" = the test proxy
    bool https;
    bool proxied;
    std::string host = "127.0.0.1";  // other names are pinned to 127.0.0.1
  };
  const std::vector<Case> cases = {
      {{{"HTTP_PROXY", "<proxy>"}}, false, true},
      {{{"http_proxy", "<proxy>"}}, false, true},
      {{{"HTTPS_PROXY", "<proxy>"}}, true, true},
      {{{"https_proxy", "<proxy>"}}, true, true},
      {{{"ALL_PROXY", "<proxy>"}}, false, true},
      {{{"all_proxy", "<proxy>"}}, true, true},
      {{{"HTTPS_PROXY", "<proxy>"}}, false, false},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "<proxy>"}}, false, true},
      {{{"HTTP_PROXY", "<proxy>"}, {"NO_PROXY", "127.0.0.1"}}, false, false},
      {{{"http_proxy", "<proxy>"}, {"no_proxy", "example.com,127.0.0.0/8"}}, false, false},
      {{{"HTTPS_PROXY", "<proxy>"}, {"NO_PROXY", "*"}}, true, false},
      {{{"HTTP_PROXY", "<proxy>"}, {"NO_PROXY", "example.com"}}, false, true},
      {{{"HTTP_PROXY", ""}}, false, false},
      {{{"HTTP_PROXY", "<proxy>"}, {"NO_PROXY", "example.com, 127.0.0.1"}}, false, false},
      {{{"HTTP_PROXY", "<proxy>"}, {"NO_PROXY", "pinned.test"}}, false, false, "sub.pinned.test"},
      {{{"HTTP_PROXY", "<proxy>"}, {"NO_PROXY", ".pinned.test"}}, false, false, "sub.pinned.test"},
      {{{"HTTP_PROXY", "<proxy>"}, {"NO_PROXY", "ned.test"}}, false, true, "sub.pinned.test"},
  };
  TestCa ca;
  TestServer tls_server(ca);
  tls_server.server().Get(
      "/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure hello", "text/plain"); });
  tls_server.start();

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ProxyEnvironment scope;
    std::string description;
    for (const auto& [name, value] : c.variables) {
      scope.set(name, value == "<proxy>" ? proxy_.url() : value);
      description += name + "=" + value + " ";
    }
    const size_t lines_before = proxy_.request_lines().size();
    const Client client = make_client(ClientOptions{.extra_root_certificates = {ca.root_pem()}});
    const int port = c.https ? tls_server.port() : server_.port();
    const std::string url = (c.https ? "https://" : "http://") + c.host + ":" + std::to_string(port) + "/hello";
    auto response = client.send(
        Request{.url = url, .pinned_hosts = {{"sub.pinned.test", static_cast<std::uint16_t>(port), {"127.0.0.1"}}}});
    const std::vector<std::string> lines = proxy_.request_lines();
    if (c.proxied) {
      ASSERT_EQ(lines.size(), lines_before + 1) << description;
      EXPECT_THAT(lines.back(),
                  c.https ? StartsWith("CONNECT " + c.host + ":" + std::to_string(port)) : StartsWith("GET " + url))
          << description;
    } else {
      EXPECT_EQ(lines.size(), lines_before) << description;
      ASSERT_TRUE(response) << description << describe(response.error());
      EXPECT_EQ(response->status(), 200) << description;
    }
  }
}

TEST(HttpClientOptions, ExplicitProxyMustBeAnHttpAddress) {
  for (const std::string bad : {"", "127.0.0.1:8080", "ftp://127.0.0.1:21", "socks5://127.0.0.1:1080"}) {
    auto client = Client::create(ClientOptions{.proxy = Proxy::http(bad)});
    ASSERT_FALSE(client) << bad;
    EXPECT_EQ(client.error().kind, Error::Kind::builder);
    EXPECT_THAT(client.error().display(), HasSubstr("invalid proxy address"));
  }
  EXPECT_TRUE(Client::create(ClientOptions{.proxy = Proxy::http("http://127.0.0.1:8080")}));
}

// ---- pinned addresses ----

TEST_F(HttpClientTest, PinnedHostConnectsToThePinnedAddress) {
  const Client client = make_client(direct_options());
  const auto port = static_cast<std::uint16_t>(server_.port());
  const std::string url = "http://pinned.test:" + std::to_string(port) + "/hello";
  auto response = client.send(Request{.url = url, .pinned_hosts = {{"pinned.test", port, {"127.0.0.1"}}}});
  ASSERT_TRUE(response) << describe(response.error());
  EXPECT_EQ(response->url(), url);
  EXPECT_EQ(std::move(*response).body().value_or("<error>"), "hello world");

  // The pin wins over name resolution: localhost would reach the server, 127.0.0.2 does not.
  auto elsewhere = client.send(Request{.url = "http://localhost:" + std::to_string(port) + "/hello",
                                       .pinned_hosts = {{"localhost", port, {"127.0.0.2"}}}});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().chain.back(), "Connection refused (os error 111)") << describe(elsewhere.error());
  EXPECT_EQ(server_.requests(), 1);
}

TEST(HttpPinnedHost, Ipv6AddressesArePinnedToo) {
  ProxyEnvironment environment;
  httplib::Server server;
  server.Get(
      "/", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.remote_addr, "text/plain"); });
  const int port = server.bind_to_any_port("::1");
  if (port <= 0) GTEST_SKIP() << "no IPv6 loopback here";
  std::thread thread([&] { server.listen_after_bind(); });
  const auto p = static_cast<std::uint16_t>(port);
  auto response = make_client(direct_options())
                      .send(Request{.url = "http://pinned.test:" + std::to_string(port) + "/",
                                    .pinned_hosts = {{"pinned.test", p, {"::1"}}}});
  ASSERT_TRUE(response) << describe(response.error());
  EXPECT_EQ(std::move(*response).body().value_or("<error>"), "::1");
  while (!server.is_running()) std::this_thread::yield();
  server.stop();
  thread.join();
}

// ---- TLS ----

class HttpTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure hello", "text/plain");
    });
    server_.start();
  }
  ProxyEnvironment environment_;
  TestCa ca_;
  TestServer server_{ca_};
};

TEST_F(HttpTlsTest, UnknownRootFailsWithAReadableChain) {
  auto response = make_client(direct_options()).get(server_.url("/hello"));
  ASSERT_FALSE(response);
  const Error& error = response.error();
  EXPECT_EQ(error.kind, Error::Kind::request);
  EXPECT_EQ(error.display(), "error sending request for url (" + server_.url("/hello") + ")");
  EXPECT_THAT(error.sources(), Contains(HasSubstr("certificate"))) << describe(error);
  EXPECT_THAT(error_chain_message(error), AllOf(StartsWith(error.display() + "："), HasSubstr("certificate")));
}

TEST_F(HttpTlsTest, AddedRootIsTrustedAndNamesAreVerified) {
  ClientOptions options = direct_options();
  options.extra_root_certificates = {ca_.root_pem()};
  const Client client = make_client(options);
  auto response = client.get(server_.url("/hello"));
  ASSERT_TRUE(response) << describe(response.error());
  EXPECT_EQ(std::move(*response).body().value_or("<error>"), "secure hello");

  // A pinned name is verified against the certificate like any other.
  const auto port = static_cast<std::uint16_t>(server_.port());
  auto pinned = client.send(Request{.url = "https://pinned.test:" + std::to_string(port) + "/hello",
                                    .pinned_hosts = {{"pinned.test", port, {"127.0.0.1"}}}});
  ASSERT_TRUE(pinned) << describe(pinned.error());
  EXPECT_EQ(pinned->status(), 200);
  auto wrong_name = client.send(Request{.url = "https://unlisted.test:" + std::to_string(port) + "/hello",
                                        .pinned_hosts = {{"unlisted.test", port, {"127.0.0.1"}}}});
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().kind, Error::Kind::request) << describe(wrong_name.error());
}

TEST(HttpClientOptions, ExtraRootMustHoldACertificate) {
  auto client = Client::create(ClientOptions{.extra_root_certificates = {"not a certificate"}});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, Error::Kind::builder);
}

TEST(BuiltinRoots, HoldTheWholePublicList) {
  const std::string_view pem = detail::builtin_root_certificates();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  ASSERT_NE(bio, nullptr);
  int certificates = 0;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++certificates;
    X509_free(certificate);
  }
  BIO_free(bio);
  // Every BEGIN line became a certificate: nothing was cut or mangled by the embedding.
  size_t begins = 0;
  for (size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++begins;
  }
  EXPECT_GT(certificates, 100);
  EXPECT_EQ(static_cast<size_t>(certificates), begins);
}

// ---- threads ----

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
  const Client client = make_client(direct_options());
  // Five at once: the fixture server's listen backlog is five, and connections beyond it wait
  // for a SYN retransmission.
  constexpr int kThreads = 5;
  constexpr int kRequests = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kRequests; ++j) {
        auto response = client.get(server_.url("/hello"));
        if (response && std::move(*response).body().value_or("") == "hello world") ++good;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kRequests);
}

}  // namespace
}  // namespace pellix::platform::http
