#include "logon/logon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "logon/messages.h"
#include "testing/test_support.h"

namespace pellix::logon {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using Calls = std::vector<std::vector<std::string>>;

// What the page receives: null, or the error text.
std::string answer(const Status& status) { return status ? "null" : "error: " + status.error(); }

const std::string kP = messages::kProductTask;
const std::string kL = messages::kLegacyTask;
const std::vector<std::string> kQueryP = {"/Query", "/TN", kP};
const std::vector<std::string> kQueryL = {"/Query", "/TN", kL};
const std::vector<std::string> kDeleteP = {"/Delete", "/TN", kP, "/F"};
const std::vector<std::string> kDeleteL = {"/Delete", "/TN", kL, "/F"};
std::vector<std::string> create_with(const std::string& tr) {
  return {"/Create", "/TN", kP, "/SC", "ONLOGON", "/RL", "HIGHEST", "/F", "/TR", tr};
}

// A scheduler of its own, found on PATH in place of the real tool: tasks are files in tasks/,
// every call is recorded, and refuse/<Create|Delete>-<name> makes that call fail, writing the
// file's bytes to standard error and exiting with the code in the .code file beside it (else 1).
class FakeSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(dir_.path() / "tasks");
    fs::create_directories(dir_.path() / "refuse");
    const fs::path tool = dir_.path() / "bin" / "pellix-schtasks";
    write_file(tool, R"sh(#!/bin/sh
state=')sh" + dir_.path().string() +
                         R"sh('
for a in "$@"; do printf '%s\037' "$a"; done >> "$state/calls"
printf '\n' >> "$state/calls"
op=${1#/}; name=
while [ $# -gt 0 ]; do [ "$1" = /TN ] && name=$2; shift; done
refusal="$state/refuse/$op-$name"
if [ -e "$refusal" ]; then
  cat "$refusal" >&2
  exit "$(cat "$refusal.code" 2>/dev/null || echo 1)"
fi
task="$state/tasks/$name"
case $op in
  Query) [ -e "$task" ] && exit 0 ;;
  Create) : > "$task"; exit 0 ;;
  Delete) [ -e "$task" ] && rm "$task" && exit 0 ;;
esac
echo "ERROR: The system cannot find the file specified." >&2
exit 1
)sh");
    fs::permissions(tool, fs::perms::owner_all);
  }

  void add_task(const std::string& name) { write_file(dir_.path() / "tasks" / name, ""); }
  bool has_task(const std::string& name) { return fs::exists(dir_.path() / "tasks" / name); }
  void refuse(const std::string& op, const std::string& name, std::string_view error_bytes, int code = 1) {
    write_file(dir_.path() / "refuse" / (op + "-" + name), error_bytes);
    write_file(dir_.path() / "refuse" / (op + "-" + name + ".code"), std::to_string(code));
  }
  Calls calls() {
    Calls out;
    std::istringstream lines(read_file(dir_.path() / "calls"));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> args;
      std::istringstream fields(line);
      for (std::string arg; std::getline(fields, arg, '\037');) args.push_back(arg);
      out.push_back(args);
    }
    return out;
  }

  test_support::TempDir dir_{"pellix-logon"};
  // The fake first; the system folders for the commands it uses.
  test_support::ScopedEnv path_{"PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"};
  std::function<Result<fs::path>()> exe_ = [] { return Result<fs::path>(fs::path("/opt/pellix/bin/pellix")); };
};

TEST_F(FakeSchedulerTest, EnabledWhenEitherTaskExistsAskingForTheLegacyOneOnlyWhenNeeded) {
  struct Case {
    bool product, legacy, enabled;
    Calls calls;
  };
  const Case cases[] = {
      {false, false, false, {kQueryP, kQueryL}},
      {true, false, true, {kQueryP}},
      {false, true, true, {kQueryP, kQueryL}},
      {true, true, true, {kQueryP}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "product " << c.product << ", legacy " << c.legacy);
    fs::remove_all(dir_.path() / "tasks");
    fs::create_directories(dir_.path() / "tasks");
    fs::remove(dir_.path() / "calls");
    if (c.product) add_task(kP);
    if (c.legacy) add_task(kL);
    EXPECT_EQ(get_startup_enabled(), c.enabled);
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(FakeSchedulerTest, EnablingReplacesTheTaskThenRemovesTheLegacyOne) {
  add_task(kP);
  add_task(kL);
  EXPECT_TRUE(set_startup_enabled(true, exe_));
  EXPECT_EQ(calls(), (Calls{create_with("\"/opt/pellix/bin/pellix\""), kDeleteL}));
  EXPECT_TRUE(has_task(kP));
  EXPECT_FALSE(has_task(kL));
}

// The path travels as one argument in double quotes: spaces stay inside it, and bytes that are
// not UTF-8 become U+FFFD.
TEST_F(FakeSchedulerTest, TheActionIsTheExecutablePathInQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/li lei/My Apps/Pellix 1.0/pellix", "\"/home/li lei/My Apps/Pellix 1.0/pellix\""},
      {"/opt/派力/pel\xfflix\xe6\x97", "\"/opt/派力/pel\xef\xbf\xbdlix\xef\xbf\xbd\""},
      {"/it's/\"odd\"/pellix", "\"/it's/\"odd\"/pellix\""},
  };
  for (const auto& [path, tr] : cases) {
    fs::remove(dir_.path() / "calls");
    EXPECT_TRUE(set_startup_enabled(true, [&] { return Result<fs::path>(fs::path(path)); }));
    ASSERT_FALSE(calls().empty());
    EXPECT_EQ(calls().front(), create_with(tr));
  }
}

TEST_F(FakeSchedulerTest, WithoutTheExecutablePathNothingRuns) {
  const Status status = set_startup_enabled(true, [] { return Result<fs::path>(fail("No such file or directory")); });
  EXPECT_EQ(answer(status), answer(fail("No such file or directory")));
  EXPECT_TRUE(calls().empty());
}

TEST_F(FakeSchedulerTest, ARefusedEnableAnswersTheToolsTextAndLeavesTheLegacyTask) {
  add_task(kL);
  refuse("Create", kP, " \r\n\tERROR: Access is denied.\r\n\xe3\x80\x80");
  EXPECT_EQ(answer(set_startup_enabled(true, exe_)), answer(fail("ERROR: Access is denied.")));
  EXPECT_EQ(calls(), (Calls{create_with("\"/opt/pellix/bin/pellix\"")}));
  EXPECT_TRUE(has_task(kL));
}

TEST_F(FakeSchedulerTest, TheErrorTextIsDecodedAndTrimmed) {
  const std::pair<std::string, std::string> cases[] = {
      // A legacy code page (GBK "拒绝访问。"): each ill-formed sequence is one U+FFFD, and byte
      // pairs that happen to be UTF-8 (DC BE, CA A1) stay what they are.
      {"\xbe\xdc\xbe\xf8\xb7\xc3\xce\xca\xa1\xa3\r\n",
       "\xef\xbf\xbd\xdc\xbe\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xca\xa1\xef\xbf\xbd"},
      // Windows-1252 "Zugriff verweigert: äöü".
      {"Zugriff verweigert: \xe4\xf6\xfc\r\n", "Zugriff verweigert: \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"ERROR: caf\xc3\xa9 \xe2\x82\n", "ERROR: caf\xc3\xa9 \xef\xbf\xbd"},
      {"", messages::kStartupFailed},
      {" \t\r\n\v\f\xc2\x85\xc2\xa0\xe2\x80\x83\xe2\x80\xa8\xe3\x80\x80", messages::kStartupFailed},
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},  // zero-width space is not white space
  };
  for (const auto& [bytes, text] : cases) {
    refuse("Create", kP, bytes, 5);
    EXPECT_EQ(answer(set_startup_enabled(true, exe_)), answer(fail(text)));
  }
}

TEST_F(FakeSchedulerTest, DisablingSucceedsWhenNeitherTaskIsLeft) {
  struct Case {
    const char* what;
    bool product, legacy, legacy_stuck;
    Status outcome;
    Calls calls;
  };
  const Case cases[] = {
      {"both tasks", true, true, false, {}, {kDeleteL, kDeleteP}},
      {"no task", false, false, false, {}, {kDeleteL, kDeleteP, kQueryP, kQueryL}},
      {"only the legacy task", false, true, false, {}, {kDeleteL, kDeleteP, kQueryP, kQueryL}},
      {"a legacy task that stays",
       false,
       true,
       true,
       fail("ERROR: The system cannot find the file specified."),
       {kDeleteL, kDeleteP, kQueryP, kQueryL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path() / "tasks");
    fs::remove_all(dir_.path() / "refuse");
    fs::create_directories(dir_.path() / "tasks");
    fs::create_directories(dir_.path() / "refuse");
    fs::remove(dir_.path() / "calls");
    if (c.product) add_task(kP);
    if (c.legacy) add_task(kL);
    if (c.legacy_stuck) refuse("Delete", kL, "ERROR: Access is denied.\n");
    EXPECT_EQ(answer(set_startup_enabled(false, exe_)), answer(c.outcome));
    EXPECT_EQ(calls(), c.calls);
    EXPECT_FALSE(has_task(kP));
  }
}

// A product task that cannot be deleted is not hidden by the lookup afterwards.
TEST_F(FakeSchedulerTest, ARefusedDisableAnswersTheToolsText) {
  add_task(kP);
  refuse("Delete", kP, "ERROR: Access is denied.\n", 5);
  EXPECT_EQ(answer(set_startup_enabled(false, exe_)), answer(fail("ERROR: Access is denied.")));
  EXPECT_EQ(calls(), (Calls{kDeleteL, kDeleteP, kQueryP}));
}

TEST_F(FakeSchedulerTest, AToolThatCannotStart) {
  fs::remove(dir_.path() / "bin" / "pellix-schtasks");
  EXPECT_FALSE(task_exists(kP));
  EXPECT_FALSE(get_startup_enabled());
  EXPECT_EQ(answer(set_startup_enabled(true, exe_)), answer(fail("No such file or directory")));
  EXPECT_EQ(answer(set_startup_enabled(false, exe_)), answer(fail("No such file or directory")));
}

// The real stand-in, writing autostart entries under a private $XDG_CONFIG_HOME.
class StandInTest : public ::testing::Test {
 protected:
  fs::path entry(const std::string& name) const { return home_.path() / "config" / "autostart" / (name + ".desktop"); }

  test_support::PrivateHome home_{"pellix-logon-home"};
  test_support::ScopedEnv path_{"PATH", PELLIX_SCHTASKS_DIR};
};

TEST_F(StandInTest, TheSwitchWritesAndRemovesTheAutostartEntry) {
  const fs::path exe = home_.path() / "Program Files" / "Pellix" / "pellix";
  EXPECT_FALSE(get_startup_enabled());
  ASSERT_TRUE(set_startup_enabled(true, [&] { return Result<fs::path>(exe); }));
  EXPECT_NE(read_file(entry(kP)).find("\nExec=\"" + exe.string() + "\"\n"), std::string::npos) << read_file(entry(kP));
  EXPECT_TRUE(task_exists(kP));
  EXPECT_TRUE(get_startup_enabled());

  ASSERT_TRUE(set_startup_enabled(false));
  EXPECT_FALSE(fs::exists(entry(kP)));
  EXPECT_FALSE(get_startup_enabled());
  // Off again, with nothing to delete, is still success.
  EXPECT_TRUE(set_startup_enabled(false));
}

TEST_F(StandInTest, ALegacyEntryCountsAsOnAndGoesWhenTheSettingIsWritten) {
  write_file(entry(kL), "[Desktop Entry]\nType=Application\nExec=/old/kelo\n");
  EXPECT_FALSE(task_exists(kP));
  EXPECT_TRUE(get_startup_enabled());
  ASSERT_TRUE(set_startup_enabled(true));
  EXPECT_FALSE(fs::exists(entry(kL)));
  EXPECT_TRUE(fs::exists(entry(kP)));

  write_file(entry(kL), "[Desktop Entry]\nType=Application\nExec=/old/kelo\n");
  ASSERT_TRUE(set_startup_enabled(false));
  EXPECT_FALSE(fs::exists(entry(kL)));
  EXPECT_FALSE(fs::exists(entry(kP)));
}

}  // namespace
}  // namespace pellix::logon
