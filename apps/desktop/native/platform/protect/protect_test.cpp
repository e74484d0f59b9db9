#include "platform/protect/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support.h"

namespace pellix::platform {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::write_file;

// Every test gets a fresh HOME and XDG_CONFIG_HOME, so each starts without a key.
class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.set((root_ / "home").string());
    xdg_.set((root_ / "config").string());
  }

  fs::path key_path() const { return root_ / "config" / "pellix" / "protect.key"; }

  test_support::TempDir dir_{"pellix-protect"};
  const fs::path root_ = dir_.path();
  ScopedEnv home_{"HOME"};
  ScopedEnv xdg_{"XDG_CONFIG_HOME"};
};

TEST_F(ProtectTest, RoundTripsPayloads) {
  std::string large(1 << 20, '\0');
  std::mt19937 gen(7);
  for (char& c : large) c = static_cast<char>(gen());
  const std::vector<std::string> payloads = {"", "x", std::string("a\0b\xff", 4), "令牌 token", large};
  for (const auto& payload : payloads) {
    auto blob = protect_data(payload);
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_EQ(blob->size(), payload.size() + 29);
    EXPECT_EQ(static_cast<unsigned char>((*blob)[0]), 1);
    // A one-byte payload turns up by chance in random nonce and cipher bytes; four bytes do not.
    if (payload.size() >= 4) {
      EXPECT_EQ(blob->find(payload), std::string::npos) << "payload stored in the clear";
    }
    auto back = unprotect_data(*blob);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, payload);
  }
}

TEST_F(ProtectTest, SamePayloadGivesDifferentBlobs) {
  auto a = protect_data("same");
  auto b = protect_data("same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(ProtectTest, KeyFileIsPrivateAndMadeOnce) {
  ASSERT_TRUE(protect_data("one"));
  struct stat st {};
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string key = read_file(key_path());
  ASSERT_TRUE(protect_data("two"));
  EXPECT_EQ(read_file(key_path()), key);
  // Nothing but the key is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_path().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ProtectTest, KeyLocationFollowsEnvironment) {
  struct Case {
    std::optional<std::string> xdg;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, root_ / "home" / ".config" / "pellix" / "protect.key"},
      {"", root_ / "home" / ".config" / "pellix" / "protect.key"},
      {"relative/config", root_ / "home" / ".config" / "pellix" / "protect.key"},
      {(root_ / "other").string(), root_ / "other" / "pellix" / "protect.key"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "home");
    fs::remove_all(root_ / "other");
    if (c.xdg) xdg_.set(*c.xdg);
    else xdg_.unset();
    ASSERT_TRUE(protect_data("p")) << c.expected;
    EXPECT_TRUE(fs::is_regular_file(c.expected)) << c.expected;
  }
}

TEST_F(ProtectTest, UnprotectWithoutKeyFailsAndCreatesNothing) {
  auto blob = protect_data("secret");
  ASSERT_TRUE(blob);
  xdg_.set((root_ / "fresh").string());
  EXPECT_FALSE(unprotect_data(*blob));
  EXPECT_FALSE(fs::exists(root_ / "fresh" / "pellix" / "protect.key"));
}

TEST_F(ProtectTest, BlobFromAnotherKeyFails) {
  auto blob = protect_data("secret");
  ASSERT_TRUE(blob);
  xdg_.set((root_ / "second").string());
  ASSERT_TRUE(protect_data("makes the second key"));
  EXPECT_FALSE(unprotect_data(*blob));
}

TEST_F(ProtectTest, ChangedOrTruncatedBlobsFail) {
  for (const std::string payload : {"", "short secret"}) {
    auto blob = protect_data(payload);
    ASSERT_TRUE(blob);
    for (std::size_t len = 0; len < blob->size(); ++len) {
      EXPECT_FALSE(unprotect_data(blob->substr(0, len))) << "truncated to " << len;
    }
    EXPECT_FALSE(unprotect_data(*blob + "x")) << "extended";
    for (std::size_t i = 0; i < blob->size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string changed = *blob;
        changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
        EXPECT_FALSE(unprotect_data(changed)) << "byte " << i << " bit " << bit;
      }
    }
    EXPECT_TRUE(unprotect_data(*blob));
  }
}

TEST_F(ProtectTest, BadKeyFileIsRefusedAndKept) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
  };
  const std::vector<Case> cases = {
      {"too short", std::string(31, 'k'), 0600},
      {"too long", std::string(33, 'k'), 0600},
      {"empty", "", 0600},
      {"group readable", std::string(32, 'k'), 0640},
      {"other readable", std::string(32, 'k'), 0604},
      {"group writable", std::string(32, 'k'), 0620},
  };
  auto blob = protect_data("made with the good key");
  ASSERT_TRUE(blob);
  for (const auto& c : cases) {
    fs::remove(key_path());
    write_file(key_path(), c.content);
    ASSERT_EQ(::chmod(key_path().c_str(), c.mode), 0);
    EXPECT_FALSE(protect_data("x")) << c.name;
    EXPECT_FALSE(unprotect_data(*blob)) << c.name;
    EXPECT_EQ(read_file(key_path()), c.content) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
  }
  fs::remove(key_path());
  fs::create_directory(key_path());
  EXPECT_FALSE(protect_data("x")) << "a folder in place of the key";
}

TEST_F(ProtectTest, KeyFileOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  ASSERT_TRUE(protect_data("x"));
  const std::string key = read_file(key_path());
  ASSERT_EQ(::chown(key_path().c_str(), 12345, 12345), 0);
  EXPECT_FALSE(protect_data("x"));
  EXPECT_EQ(read_file(key_path()), key);
}

TEST_F(ProtectTest, ConcurrentThreadsShareOneKey) {
  constexpr int kThreads = 16;
  std::vector<Result<std::string>> blobs(kThreads);
  std::barrier start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        blobs[i] = protect_data("payload " + std::to_string(i));
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(blobs[i]) << blobs[i].error();
    auto back = unprotect_data(*blobs[i]);
    ASSERT_TRUE(back) << "thread " << i << ": " << back.error();
    EXPECT_EQ(*back, "payload " + std::to_string(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(key_path().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ProtectTest, ConcurrentProcessesShareOneKey) {
  constexpr int kChildren = 8;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      // Released all at once when the parent closes its end.
      while (::read(gate[0], &c, 1) > 0) {
      }
      auto blob = protect_data("child " + std::to_string(i));
      if (!blob) ::_exit(2);
      write_file(root_ / ("blob" + std::to_string(i)), *blob);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kChildren; ++i) {
    auto back = unprotect_data(read_file(root_ / ("blob" + std::to_string(i))));
    ASSERT_TRUE(back) << "child " << i << ": " << back.error();
    EXPECT_EQ(*back, "child " + std::to_string(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(key_path().parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace pellix::platform
