#include "session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "session/commands.h"
#include "store/protected_file.h"
#include "testing/test_support.h"
#include "testing/webview_fakes.h"

namespace pellix::session {
namespace {
namespace fs = std::filesystem;

constexpr const char* kIdentifier = "com.quendor.kelo.ruvuvazuduz";

using test_support::write_file;

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.identifier = kIdentifier;
    paths_.resource_dir = root_ / "install";
    paths_.development_root = root_ / "dev";
  }

  fs::path data_dir() const { return root_ / "data" / kIdentifier; }
  fs::path legacy_file() const { return root_ / "appdata/Electron/session.bin"; }

  test_support::PrivateHome home_{"pellix-session"};
  const fs::path root_ = home_.path();
  test_support::ScopedEnv api_base_url_{"KELO_API_BASE_URL", std::nullopt};
  platform::AppPaths paths_;
};

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// --- session token ---

TEST_F(SessionTest, TokenLengthIsCountedInUtf8Bytes) {
  struct Case {
    std::string token;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string(8192, 'a'), true},
      {repeat("中", 2730), true},  // 8,190 bytes
      {std::string(8193, 'b'), false},
      {repeat("中", 2731), false},  // 8,193 bytes in fewer than 8,192 characters
      {"", false},
  };
  ASSERT_TRUE(set_session(paths_, "previous"));
  for (const Case& c : cases) {
    Status stored = set_session(paths_, c.token);
    auto read = get_session(paths_);
    ASSERT_TRUE(read);
    if (c.accepted) {
      ASSERT_TRUE(stored) << stored.error();
      EXPECT_EQ(*read, c.token);
    } else {
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error(), messages::kInvalidSession);
      EXPECT_NE(*read, c.token);  // the refused token was not written
    }
  }
}

TEST_F(SessionTest, TokenIsStoredExactlyAsGiven) {
  const std::string token = "  eyJ hbG ciOi\t\n ";
  ASSERT_TRUE(set_session(paths_, token));
  EXPECT_EQ(get_session(paths_).value(), token);
}

TEST_F(SessionTest, MissingUnreadableOrNonUtf8TokenIsNull) {
  EXPECT_EQ(get_session(paths_).value(), std::nullopt);
  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_TRUE(fs::is_empty(data_dir()));

  write_file(data_dir() / "session.bin", "not protected");
  EXPECT_EQ(get_session(paths_).value(), std::nullopt);

  for (std::string_view bad : {"\xff", "ab\xc0\x80", "\xed\xa0\x80", "\xe4\xb8"}) {
    ASSERT_TRUE(store::write_protected(data_dir() / "session.bin", bad));
    EXPECT_EQ(get_session(paths_).value(), std::nullopt);
  }
}

TEST_F(SessionTest, LegacyTokenIsMigratedAndClearedEverywhere) {
  fs::create_directories(legacy_file().parent_path());
  ASSERT_TRUE(store::write_protected(legacy_file(), "legacy"));
  EXPECT_EQ(get_session(paths_).value(), "legacy");
  EXPECT_TRUE(fs::exists(data_dir() / "session.bin"));

  ASSERT_TRUE(clear_session(paths_));
  EXPECT_FALSE(fs::exists(data_dir() / "session.bin"));
  EXPECT_FALSE(fs::exists(legacy_file()));
  EXPECT_EQ(get_session(paths_).value(), std::nullopt);

  // Only the legacy copy left: still removed, so it cannot come back.
  ASSERT_TRUE(store::write_protected(legacy_file(), "legacy"));
  ASSERT_TRUE(clear_session(paths_));
  EXPECT_EQ(get_session(paths_).value(), std::nullopt);

  EXPECT_TRUE(clear_session(paths_));  // nothing anywhere
}

// Only a file is deleted. A folder at the name is a failed deletion with the system's text, and
// the legacy token stays, so a retry after the folder is gone can still clear it. A link is
// deleted itself; the file it points to is not touched.
TEST_F(SessionTest, ClearSessionDeletesOnlyAFileAndKeepsTheLegacyTokenOnFailure) {
  fs::create_directories(legacy_file().parent_path());
  ASSERT_TRUE(store::write_protected(legacy_file(), "legacy"));
  for (const char* inside : {"", "inside"}) {
    fs::create_directories(data_dir() / "session.bin" / inside);
    Status cleared = clear_session(paths_);
    ASSERT_FALSE(cleared) << inside;
    EXPECT_EQ(cleared.error(), std::make_error_code(std::errc::is_a_directory).message());
    EXPECT_TRUE(fs::is_directory(data_dir() / "session.bin" / inside));
    EXPECT_TRUE(fs::exists(legacy_file()));
    fs::remove_all(data_dir() / "session.bin");
  }

  write_file(root_ / "outside/token", "precious");
  fs::create_symlink(root_ / "outside/token", data_dir() / "session.bin");
  ASSERT_TRUE(clear_session(paths_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_dir() / "session.bin")));
  EXPECT_FALSE(fs::exists(legacy_file()));
  EXPECT_EQ(test_support::read_file(root_ / "outside/token"), "precious");
}

// The command as the page calls it: a failed protection reaches the page as the store's text,
// and the previous token stays.
TEST_F(SessionTest, ProtectionFailureReachesThePageThroughSetSession) {
  ASSERT_TRUE(set_session(paths_, "previous"));
  // A key readable by others is refused, never replaced: every protection now fails.
  fs::permissions(root_ / "config/pellix/protect.key", fs::perms::group_read, fs::perm_options::add);

  auto app = std::make_shared<fakes::FakeApp>();
  app->app_paths = paths_;
  const auto set_session_row =
      std::ranges::find_if(commands(), [](const webview::CommandRow& row) { return row.name == "set_session"; });
  ASSERT_NE(set_session_row, commands().end());
  auto reply = std::make_shared<fakes::RecordingReply>();
  webview::Invoke invoke("set_session", Json{{"token", "next"}}, webview::AppHandle(app), webview::Window(), reply);
  set_session_row->body(invoke);
  const auto [ok, answer] = reply->done.get_future().get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer, Json("Windows 安全存储操作失败。"));

  fs::permissions(root_ / "config/pellix/protect.key", fs::perms::group_read, fs::perm_options::remove);
  EXPECT_EQ(get_session(paths_).value(), "previous");
}

// --- account service address ---

TEST_F(SessionTest, VariableWinsAndLosesEveryTrailingSlash) {
  write_file(paths_.resource_dir / "app-config.json", R"({"apiBaseUrl":"http://config"})");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/", ""},
      {"http://x//", "http://x"},
      {"http://x/api/v1/", "http://x/api/v1"},
      {" http://x/ ", " http://x/ "},  // no trimming, no validation
  };
  for (const auto& [value, expected] : cases) {
    setenv("KELO_API_BASE_URL", value.c_str(), 1);
    EXPECT_EQ(get_api_base_url(paths_).value(), expected) << "'" << value << "'";
  }
  setenv("KELO_API_BASE_URL", "http://\xff/", 1);  // not text: next source
  EXPECT_EQ(get_api_base_url(paths_).value(), "http://config");
}

TEST_F(SessionTest, ConfigFileIsTakenOnlyWhenItHoldsAText) {
  Settings settings;
  settings.default_api_base_url = "http://default:4310/";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"apiBaseUrl":"http://svc/"})", "http://svc"},
      {" \n\t{\"apiBaseUrl\":\"http://svc\"}\r\n ", "http://svc"},
      {R"({"apiBaseUrl":""})", ""},
      {R"({"apiBaseUrl":4310})", "http://default:4310"},
      {R"({"apiBaseUrl":null})", "http://default:4310"},
      {R"({"other":"http://svc"})", "http://default:4310"},
      {R"({"apiBaseUrl":"http://svc"} x)", "http://default:4310"},
      {R"({"apiBaseUrl":"http://svc"}{})", "http://default:4310"},
      {R"(["http://svc"])", "http://default:4310"},
      {"", "http://default:4310"},
  };
  for (const auto& [content, expected] : cases) {
    write_file(paths_.resource_dir / "app-config.json", content);
    EXPECT_EQ(get_api_base_url(paths_, settings).value(), expected) << content;
  }
  fs::remove(paths_.resource_dir / "app-config.json");
  EXPECT_EQ(get_api_base_url(paths_, settings).value(), "http://default:4310");
}

TEST_F(SessionTest, DevelopmentCopyNamesTheBuiltInAddress) {
  paths_.development_root = PELLIX_SOURCE_ROOT;
  EXPECT_EQ(get_api_base_url(paths_, Settings{}).value(), Settings{}.default_api_base_url);
  paths_.development_root.reset();
  EXPECT_EQ(get_api_base_url(paths_).value(), "http://127.0.0.1:4310");
}

// --- checkout ---

// Puts a recording `xdg-open` first on PATH: each call appends its argument to a log.
class CheckoutTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    fs::create_directories(root_ / "bin");
    log_ = root_ / "opened.log";
    write_file(root_ / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log_.string() + "'\n");
    fs::permissions(root_ / "bin/xdg-open", fs::perms::owner_all);
    path_.set((root_ / "bin").string() + ":" + path_.old().value_or(""));
  }

  // The opener runs detached: wait (bounded) until it has logged `count` addresses.
  std::vector<std::string> wait_for_opened(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> lines = read_lines(log_);
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lines = read_lines(log_);
    }
    return lines;
  }

  Settings settings_;
  test_support::ScopedEnv path_{"PATH"};
  fs::path log_;
};

TEST_F(CheckoutTest, RefusesAnythingButHttpsOnAnAllowedHost) {
  const std::vector<std::string> refused = {
      "http://checkout.paynura.com/pay",
      "wss://checkout.paynura.com/pay",
      "https://checkout.paynura.com./pay",
      "https://a.checkout.paynura.com/pay",
      "https://checkout.paynura.com.evil.net/pay",
      "https://paynura.com/pay",
      "https://203.0.113.7/pay",
      "https://[2001:db8::1]/pay",
      "checkout.paynura.com/pay",
      "not a url at all",
      "",
  };
  for (const std::string& url : refused) {
    Status opened = open_checkout(settings_, url);
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error(), messages::kInvalidCheckout) << url;
  }
  // Nothing refused reached the opener: the log holds only the one allowed address.
  ASSERT_TRUE(open_checkout(settings_, "https://checkout.paynura.com/ok"));
  EXPECT_EQ(wait_for_opened(1), std::vector<std::string>{"https://checkout.paynura.com/ok"});
}

TEST_F(CheckoutTest, OpensTheNormalisedAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://CHECKOUT.PayNura.COM/pay?id=7", "https://checkout.paynura.com/pay?id=7"},
      {"HTTPS://pay.kestrelpay.net:443/s/1", "https://pay.kestrelpay.net/s/1"},
      {"https://pay.kestrelpay.net:8443/s/2", "https://pay.kestrelpay.net:8443/s/2"},
      {"https://buyer@secure.lumacheckout.io/a/../b#f", "https://buyer@secure.lumacheckout.io/b#f"},
      {" https://secure.lumacheckout.io/q?x=a b ", "https://secure.lumacheckout.io/q?x=a%20b"},
  };
  std::vector<std::string> expected;
  for (const auto& [url, normalised] : cases) {
    Status opened = open_checkout(settings_, url);
    ASSERT_TRUE(opened) << url << ": " << opened.error();
    expected.push_back(normalised);
    // One at a time, so the log's order is the order of the calls.
    ASSERT_EQ(wait_for_opened(expected.size()).size(), expected.size()) << url;
  }
  EXPECT_EQ(read_lines(log_), expected);
}

TEST_F(CheckoutTest, HostsComeFromTheSettings) {
  settings_.allowed_checkout_hosts = {"pay.test", "b.test", "c.test"};
  EXPECT_FALSE(open_checkout(settings_, "https://checkout.paynura.com/x"));
  ASSERT_TRUE(open_checkout(settings_, "https://pay.test/x"));
  EXPECT_EQ(wait_for_opened(1), std::vector<std::string>{"https://pay.test/x"});
}

TEST_F(CheckoutTest, AnOpenerThatCannotStartIsReported) {
  fs::create_directories(root_ / "empty");
  setenv("PATH", (root_ / "empty").c_str(), 1);
  Status opened = open_checkout(settings_, "https://checkout.paynura.com/pay");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), messages::kCheckoutOpenFailed);
}

// A raw NUL byte is neither JSON nor JSON white space: a file holding one is not a JSON text,
// whatever stands before it, so the next source is taken.
TEST_F(SessionTest, ConfigFileWithANulByteIsNotJson) {
  using namespace std::string_literals;
  Settings settings;
  settings.default_api_base_url = "http://default:4310";
  const std::string value = R"({"apiBaseUrl":"http://svc"})";
  const std::vector<std::string> contents = {
      value + '\0',           value + '\0' + "junk", value + " "s + '\0' + R"({"apiBaseUrl":1})", '\0' + value,
      "\xEF\xBB\xBF" + value,  // a byte-order mark is not white space either
  };
  for (std::size_t i = 0; i < contents.size(); ++i) {
    write_file(paths_.resource_dir / "app-config.json", contents[i]);
    EXPECT_EQ(get_api_base_url(paths_, settings).value(), "http://default:4310") << "case " << i;
  }
  write_file(paths_.resource_dir / "app-config.json", " \r\n" + value + "\n");
  EXPECT_EQ(get_api_base_url(paths_, settings).value(), "http://svc");
}

}  // namespace
}  // namespace pellix::session
