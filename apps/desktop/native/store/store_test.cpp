#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/clock.h"
#include "store/messages.h"
#include "store/paths.h"
#include "store/protected_file.h"
#include "testing/test_support.h"

namespace pellix::store {
namespace {
namespace fs = std::filesystem;

constexpr const char* kIdentifier = "com.quendor.kelo.ruvuvazuduz";

using test_support::read_file;
using test_support::write_file;

// A private home: data, config (where the protection key lives), legacy and resource folders
// all under one temporary root.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.identifier = kIdentifier;
    paths_.resource_dir = root_ / "install";
    paths_.development_root = root_ / "dev";
  }

  fs::path data_dir() const { return root_ / "data" / kIdentifier; }
  fs::path legacy_dir() const { return root_ / "appdata" / "Electron"; }

  test_support::PrivateHome home_{"pellix-store"};
  const fs::path root_ = home_.path();
  platform::AppPaths paths_;
};

// --- folders and resources ---

TEST_F(StoreTest, DataFolderFollowsXdgDataHomeThenHome) {
  auto dir = app_data_dir(paths_);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, data_dir());
  EXPECT_TRUE(fs::is_directory(*dir));

  for (const char* value : {"", "relative/data"}) {
    setenv("XDG_DATA_HOME", value, 1);
    dir = app_data_dir(paths_);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, root_ / "home/.local/share" / kIdentifier) << "XDG_DATA_HOME=" << value;
  }
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_EQ(app_data_dir(paths_).error(), messages::kNoDataFolder);
}

TEST_F(StoreTest, RulesFolderIsMadeInsideTheDataFolder) {
  auto rules = rules_dir(paths_);
  ASSERT_TRUE(rules) << rules.error();
  EXPECT_EQ(*rules, data_dir() / "rules");
  EXPECT_TRUE(fs::is_directory(*rules));

  // A file where the data folder should be: the system's text, passed on.
  fs::remove_all(root_ / "data");
  write_file(root_ / "data" / kIdentifier, "x");
  auto failed = rules_dir(paths_);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

// The folder holds the user's credentials: whatever the umask, it is made 0700 and so is the
// rules folder, and one of ours left wider by an older build is narrowed. Folders above it keep
// the system's default.
TEST_F(StoreTest, DataFoldersAreTheUsersAlone) {
  const mode_t umask_before = ::umask(0);
  auto rules = rules_dir(paths_);
  ::umask(umask_before);
  ASSERT_TRUE(rules) << rules.error();
  EXPECT_EQ(mode_of(data_dir()), fs::perms(0700));
  EXPECT_EQ(mode_of(*rules), fs::perms(0700));
  EXPECT_EQ(mode_of(data_dir().parent_path()), fs::perms(0777));

  for (fs::perms wide : {fs::perms(0755), fs::perms(0777), fs::perms(0710)}) {
    fs::permissions(data_dir(), wide);
    fs::permissions(*rules, wide);
    ASSERT_TRUE(rules_dir(paths_));
    EXPECT_EQ(mode_of(data_dir()), fs::perms(0700)) << static_cast<int>(wide);
    EXPECT_EQ(mode_of(*rules), fs::perms(0700)) << static_cast<int>(wide);
  }
}

// Protected files, written or copied forward from the legacy folder, are 0600 whatever the
// umask, from the moment they exist.
TEST_F(StoreTest, ProtectedFilesAreTheUsersAlone) {
  fs::create_directories(legacy_dir());
  ASSERT_TRUE(write_protected(legacy_dir() / "session.bin", "legacy token"));
  const mode_t umask_before = ::umask(0);
  ASSERT_TRUE(app_data_dir(paths_));
  const bool written = bool(write_protected(data_dir() / "subscription.bin", "{}"));
  const auto migrated = read_protected_migrating(paths_, "session.bin");
  ::umask(umask_before);
  ASSERT_TRUE(written);
  EXPECT_EQ(migrated, "legacy token");
  EXPECT_EQ(mode_of(data_dir() / "subscription.bin"), fs::perms(0600));
  EXPECT_EQ(mode_of(data_dir() / "session.bin"), fs::perms(0600));
}

TEST_F(StoreTest, InstalledResourceWinsOverTheDevelopmentTree) {
  write_file(paths_.resource_dir / "app-config.json", "{}");
  write_file(*paths_.development_root / "apps/desktop/app-config.json", "{}");
  auto found = resolve_resource(paths_, "app-config.json");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, paths_.resource_dir / "app-config.json");
}

TEST_F(StoreTest, DevelopmentTreePlacesNamesByTheirPrefix) {
  struct Case {
    std::string name;
    std::string candidate;  // relative to the development root
  };
  const std::vector<Case> cases = {
      {"sing-box", "apps/desktop/sing-box"},                  // 8 characters
      {"sing-box/", "apps/desktop/resources/sing-box/"},      // 9
      {"sing-box/ab", "apps/desktop/resources/sing-box/ab"},  // 11
      {"route-rules", "apps/desktop/route-rules"},            // 11
      {"route-rules/", "packages/route-rules/"},              // 12
      {"sing-box/sing-box.exe", "apps/desktop/resources/sing-box/sing-box.exe"},
      {"route-rules/domestic-domains.json", "packages/route-rules/domestic-domains.json"},
      {"app-config.json", "apps/desktop/app-config.json"},
      {"Sing-box/x", "apps/desktop/Sing-box/x"},  // case-sensitive
  };
  for (const Case& c : cases) {
    fs::remove_all(*paths_.development_root);
    const fs::path candidate = *paths_.development_root / c.candidate;
    if (c.candidate.ends_with('/')) {
      fs::create_directories(candidate);
    } else {
      write_file(candidate, "x");
    }
    auto found = resolve_resource(paths_, c.name);
    ASSERT_TRUE(found) << c.name << ": " << found.error();
    EXPECT_EQ(*found, candidate) << c.name;
  }
}

TEST_F(StoreTest, MissingResourceNamesTheResource) {
  EXPECT_EQ(resolve_resource(paths_, "route-rules/x.json").error(),
            std::string(messages::kResourceNotFound) + "route-rules/x.json");
}

TEST_F(StoreTest, InstalledBuildNeverLooksIntoTheSourceTree) {
  write_file(*paths_.development_root / "apps/desktop/resources/sing-box/sing-box.exe", "x");
  for (std::optional<fs::path> root : {std::optional<fs::path>(), std::optional<fs::path>("")}) {
    paths_.development_root = root;
    EXPECT_EQ(resolve_resource(paths_, "sing-box/sing-box.exe").error(),
              std::string(messages::kResourceNotFound) + "sing-box/sing-box.exe");
  }
  paths_.resource_dir.clear();
  EXPECT_EQ(resolve_resource(paths_, "app-config.json").error(), messages::kNoResourceFolder);
}

// --- protected files ---

TEST_F(StoreTest, ProtectedFileRoundTripsEmptyAndLargePayloads) {
  ASSERT_TRUE(app_data_dir(paths_));
  std::string large(1 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : large) c = static_cast<char>(random());
  for (const std::string& payload : {std::string(), large}) {
    const fs::path path = data_dir() / "session.bin";
    ASSERT_TRUE(write_protected(path, payload));
    EXPECT_FALSE(read_file(path).empty());
    EXPECT_FALSE(fs::exists(data_dir() / "session.tmp"));
    std::optional<std::string> back = read_protected(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, payload);
  }
}

TEST_F(StoreTest, UnreadableFilesReadAsAbsent) {
  ASSERT_TRUE(app_data_dir(paths_));
  EXPECT_FALSE(read_protected(data_dir() / "missing.bin"));
  write_file(data_dir() / "garbage.bin", "not a blob at all");
  EXPECT_FALSE(read_protected(data_dir() / "garbage.bin"));
  EXPECT_FALSE(read_protected(data_dir()));  // a folder
}

TEST_F(StoreTest, PathWithoutExtensionUsesTmpSibling) {
  ASSERT_TRUE(app_data_dir(paths_));
  fs::create_directories(data_dir() / "plain.tmp/blocker");  // the sibling cannot be written
  EXPECT_FALSE(write_protected(data_dir() / "plain", "x"));
  EXPECT_FALSE(fs::exists(data_dir() / "plain"));
}

TEST_F(StoreTest, FailedRenameLeavesTheSiblingBesideTheUnchangedTarget) {
  ASSERT_TRUE(app_data_dir(paths_));
  const fs::path target = data_dir() / "session.bin";
  fs::create_directories(target / "inside");
  Status written = write_protected(target, "token");
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().empty());
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(read_protected(data_dir() / "session.tmp"), "token");
}

TEST_F(StoreTest, FailedSiblingWriteLeavesThePreviousFile) {
  ASSERT_TRUE(app_data_dir(paths_));
  const fs::path target = data_dir() / "subscription.bin";
  ASSERT_TRUE(write_protected(target, "old"));
  fs::create_directories(data_dir() / "subscription.tmp/inside");
  ASSERT_FALSE(write_protected(target, "new"));
  EXPECT_EQ(read_protected(target), "old");
}

// Whatever sits at the temporary sibling's name (a link planted to a file outside the folder,
// a dangling one, a second name of an outside file, a stale sibling) is replaced, never written
// through: the outside file stays as it was and the stored file is a regular file of our own.
TEST_F(StoreTest, EntryPlantedAtTheSiblingIsReplacedNotWrittenThrough) {
  ASSERT_TRUE(app_data_dir(paths_));
  const fs::path target = data_dir() / "session.bin";
  const fs::path sibling = data_dir() / "session.tmp";
  const fs::path outside = root_ / "outside/victim";
  enum class Plant { link, dangling_link, hard_link, stale_file };
  for (Plant plant : {Plant::link, Plant::dangling_link, Plant::hard_link, Plant::stale_file}) {
    SCOPED_TRACE(static_cast<int>(plant));
    fs::remove_all(root_ / "outside");
    fs::remove(target);
    write_file(outside, "precious");
    switch (plant) {
      case Plant::link:
        fs::create_symlink(outside, sibling);
        break;
      case Plant::dangling_link:
        fs::remove(outside);
        fs::create_symlink(outside, sibling);
        break;
      case Plant::hard_link:
        fs::create_hard_link(outside, sibling);
        break;
      case Plant::stale_file:
        write_file(sibling, "left by a failed write");
        break;
    }
    for (const char* token : {"first", "second"}) {
      ASSERT_TRUE(write_protected(target, token));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
      EXPECT_EQ(read_protected(target), token);
      EXPECT_FALSE(fs::exists(fs::symlink_status(sibling)));
    }
    if (plant == Plant::dangling_link) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    } else {
      EXPECT_EQ(read_file(outside), "precious");
    }
  }
}

// A link at the current name whose target does not unprotect: the legacy blob replaces the link,
// and the file it pointed to outside the folder stays as it was.
TEST_F(StoreTest, MigrationReplacesALinkAtTheCurrentName) {
  fs::create_directories(legacy_dir());
  ASSERT_TRUE(write_protected(legacy_dir() / "session.bin", "legacy token"));
  write_file(root_ / "outside/victim", "precious");
  ASSERT_TRUE(app_data_dir(paths_));
  fs::create_symlink(root_ / "outside/victim", data_dir() / "session.bin");

  EXPECT_EQ(read_protected_migrating(paths_, "session.bin"), "legacy token");
  EXPECT_EQ(read_file(root_ / "outside/victim"), "precious");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data_dir() / "session.bin")));
  EXPECT_EQ(read_file(data_dir() / "session.bin"), read_file(legacy_dir() / "session.bin"));
}

// A migrating read copies the legacy file forward when the current one is missing. One that ran
// between a removal's two deletions (the current file gone, the legacy one not yet) would bring
// back a signed-out session or a deleted subscription; reads and removals of a name take turns.
TEST_F(StoreTest, AMigratingReadDuringARemovalNeverBringsTheFileBack) {
  fs::create_directories(legacy_dir());
  ASSERT_TRUE(app_data_dir(paths_));
  for (const char* name : {"session.bin", "subscription.bin"}) {
    for (int round = 0; round < 100; ++round) {
      ASSERT_TRUE(write_protected(data_dir() / name, "current"));
      ASSERT_TRUE(write_protected(legacy_dir() / name, "legacy"));
      std::atomic<bool> started = false, removed = false;
      std::thread reader([&] {
        started = true;
        while (!removed) (void)read_protected_migrating(paths_, name);
      });
      while (!started) std::this_thread::yield();
      const Status status = remove_protected(paths_, name);
      removed = true;
      reader.join();
      ASSERT_TRUE(status) << status.error();
      ASSERT_FALSE(fs::exists(data_dir() / name)) << name << " came back in round " << round;
      ASSERT_FALSE(fs::exists(legacy_dir() / name)) << name << ", round " << round;
      ASSERT_EQ(read_protected_migrating(paths_, name), std::nullopt) << name;
    }
  }
}

// The copy forward cannot be made (a folder holds the current name): the legacy payload is still
// the answer, and neither the folder nor the legacy file is touched.
TEST_F(StoreTest, FailedCopyForwardStillAnswersTheLegacyPayload) {
  fs::create_directories(legacy_dir());
  ASSERT_TRUE(write_protected(legacy_dir() / "subscription.bin", "{\"legacy\":1}"));
  const std::string legacy_blob = read_file(legacy_dir() / "subscription.bin");
  for (const char* inside : {"", "inside"}) {  // an empty folder and one with content
    fs::remove_all(data_dir());
    fs::create_directories(data_dir() / "subscription.bin" / inside);
    EXPECT_EQ(read_protected_migrating(paths_, "subscription.bin"), "{\"legacy\":1}");
    EXPECT_TRUE(fs::is_directory(data_dir() / "subscription.bin" / inside));
    EXPECT_EQ(read_file(legacy_dir() / "subscription.bin"), legacy_blob);
  }
}

TEST_F(StoreTest, UnreadableCurrentFileIsReplacedByTheLegacyBlob) {
  fs::create_directories(legacy_dir());
  ASSERT_TRUE(write_protected(legacy_dir() / "session.bin", "legacy token"));
  const std::string legacy_blob = read_file(legacy_dir() / "session.bin");
  write_file(data_dir() / "session.bin", "corrupt");

  EXPECT_EQ(read_protected_migrating(paths_, "session.bin"), "legacy token");
  EXPECT_EQ(read_file(data_dir() / "session.bin"), legacy_blob);  // the blob, as stored
  EXPECT_TRUE(fs::exists(legacy_dir() / "session.bin"));
}

TEST_F(StoreTest, MissingCurrentFileIsCopiedForwardAndReadFromThenOn) {
  fs::create_directories(legacy_dir());
  ASSERT_TRUE(write_protected(legacy_dir() / "subscription.bin", "{}"));
  EXPECT_EQ(read_protected_migrating(paths_, "subscription.bin"), "{}");
  ASSERT_TRUE(write_protected(data_dir() / "subscription.bin", "{\"new\":1}"));
  EXPECT_EQ(read_protected_migrating(paths_, "subscription.bin"), "{\"new\":1}");
}

TEST_F(StoreTest, NothingAnywhereIsAbsentAndMakesOnlyTheDataFolder) {
  EXPECT_FALSE(read_protected_migrating(paths_, "session.bin"));
  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_TRUE(fs::is_empty(data_dir()));
  EXPECT_FALSE(fs::exists(root_ / "appdata"));

  unsetenv("APPDATA");
  EXPECT_FALSE(read_protected_migrating(paths_, "session.bin"));
  setenv("APPDATA", "", 1);
  EXPECT_FALSE(read_protected_migrating(paths_, "session.bin"));
  EXPECT_FALSE(fs::exists("Electron"));
}

TEST_F(StoreTest, RemoveProtectedDeletesCurrentAndLegacyCopies) {
  EXPECT_TRUE(remove_protected(paths_, "subscription.bin"));  // nothing anywhere
  fs::create_directories(legacy_dir());
  ASSERT_TRUE(write_protected(legacy_dir() / "subscription.bin", "legacy"));
  EXPECT_TRUE(remove_protected(paths_, "subscription.bin"));  // legacy only
  EXPECT_FALSE(fs::exists(legacy_dir() / "subscription.bin"));
  EXPECT_FALSE(read_protected_migrating(paths_, "subscription.bin"));

  ASSERT_TRUE(write_protected(data_dir() / "subscription.bin", "current"));
  ASSERT_TRUE(write_protected(legacy_dir() / "subscription.bin", "legacy"));
  EXPECT_TRUE(remove_protected(paths_, "subscription.bin"));
  EXPECT_FALSE(fs::exists(data_dir() / "subscription.bin"));
  EXPECT_FALSE(fs::exists(legacy_dir() / "subscription.bin"));
}

TEST_F(StoreTest, ConcurrentWritersOfOneFileNeverCorruptIt) {
  ASSERT_TRUE(app_data_dir(paths_));
  const fs::path target = data_dir() / "subscription.bin";
  const std::vector<std::string> payloads = {std::string(300'000, 'a'), std::string(200'000, 'b')};
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  for (const std::string& payload : payloads) {
    writers.emplace_back([&, payload] {
      for (int i = 0; i < 40; ++i) {
        if (!write_protected(target, payload)) ++failures;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures, 0);
  std::optional<std::string> stored = read_protected(target);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored == payloads[0] || *stored == payloads[1]);
}

// A writer killed at any moment leaves the old file or a new one, never a torn blob.
TEST_F(StoreTest, KilledWriterNeverLeavesAPartialFile) {
  ASSERT_TRUE(app_data_dir(paths_));
  const fs::path target = data_dir() / "subscription.bin";
  std::vector<std::string> payloads;
  for (int i = 0; i < 4; ++i) payloads.push_back(std::string(64'000 * (i + 1), char('p' + i)));
  ASSERT_TRUE(write_protected(target, payloads[0]));  // also creates the key before forking

  std::mt19937 random(20240229);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int round = 0; round < 200; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      for (std::size_t i = round;; ++i) {
        if (!write_protected(target, payloads[i % payloads.size()])) _exit(3);
        if (ready[1] >= 0) {
          (void)!write(ready[1], "r", 1);
          close(ready[1]);
          ready[1] = -1;
        }
      }
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "writer failed in round " << round;
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited by itself in round " << round;

    std::optional<std::string> stored = read_protected(target);
    ASSERT_TRUE(stored) << "torn file after round " << round;
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), *stored), payloads.end());
  }
}

// --- clock ---

TEST(Clock, FormatsRfc3339WithTheShortestFraction) {
  using namespace std::chrono;
  const sys_seconds leap_day = sys_days(year(2024) / 2 / 29) + hours(23) + minutes(59) + seconds(59);
  struct Case {
    sys_seconds at;
    std::uint32_t nanos;
    std::string text;
  };
  const std::vector<Case> cases = {
      {leap_day, 0, "2024-02-29T23:59:59Z"},
      {leap_day, 500'000'000, "2024-02-29T23:59:59.5Z"},
      {leap_day, 1, "2024-02-29T23:59:59.000000001Z"},
      {leap_day, 123'456'700, "2024-02-29T23:59:59.1234567Z"},
      {sys_seconds(), 0, "1970-01-01T00:00:00Z"},
      {sys_seconds() - seconds(1), 500'000'000, "1969-12-31T23:59:59.5Z"},
      {sys_days(year(1) / 1 / 1), 0, "0001-01-01T00:00:00Z"},
      {sys_days(year(10000) / 1 / 1), 0, "253402300800"},  // past 9999: decimal seconds
      {sys_days(year(-1) / 12 / 31), 0, "0"},              // before year 0
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339(c.at, c.nanos), c.text);
}

TEST(Clock, NowAgreesWithTheSystemClock) {
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::uint64_t secs = unix_secs();
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, before + 5);
  const std::string text = now_rfc3339();
  EXPECT_TRUE(text.ends_with('Z'));
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[10], 'T');
}

// The framework could not place its resource folder (its own executable's path was unknown): a
// relative folder would name one under the working directory, so nothing is looked up at all.
TEST_F(StoreTest, RelativeResourceFolderCountsAsUndetermined) {
  const fs::path work = root_ / "work";
  write_file(work / "share/pellix/sing-box/sing-box.exe", "planted");
  write_file(*paths_.development_root / "apps/desktop/resources/sing-box/sing-box.exe", "x");
  paths_.resource_dir = "share/pellix";
  const fs::path previous = fs::current_path();
  fs::current_path(work);
  Result<fs::path> found = resolve_resource(paths_, "sing-box/sing-box.exe");
  fs::current_path(previous);
  ASSERT_FALSE(found) << *found;
  EXPECT_EQ(found.error(), messages::kNoResourceFolder);
}

TEST(Clock, FirstAndLastYearsOfTheTextForm) {
  using namespace std::chrono;
  const sys_seconds last = sys_days(year(9999) / 12 / 31) + hours(23) + minutes(59) + seconds(59);
  EXPECT_EQ(format_rfc3339(sys_days(year(0) / 1 / 1), 0), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(last, 999'999'999), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(format_rfc3339(last + seconds(1), 0), "253402300800");
}

}  // namespace
}  // namespace pellix::store
