#include "schtasks.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "testing/test_support.h"

namespace pellix::schtasks {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The installed program, run the way Pellix runs it, against $XDG_CONFIG_HOME.
platform::Output tool(const fs::path& config_home, std::vector<std::string> args) {
  auto output = platform::run_captured(platform::Command{
      .program = PELLIX_SCHTASKS, .args = std::move(args), .env = {{"XDG_CONFIG_HOME", config_home.string()}}});
  EXPECT_TRUE(output.has_value()) << output.error();
  return output.value_or(platform::Output{});
}

std::vector<std::string> create(const std::string& name, const std::string& program) {
  return {"/Create", "/TN", name, "/SC", "ONLOGON", "/RL", "HIGHEST", "/F", "/TR", "\"" + program + "\""};
}

TEST(Schtasks, CreateQueryDeleteAnAutostartEntry) {
  TempDir home;
  const fs::path entry = home.path() / "autostart" / "Pellix.desktop";

  auto missing = tool(home.path(), {"/Query", "/TN", "Pellix"});
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_EQ(missing.standard_error, "ERROR: The system cannot find the file specified.\n");

  auto created = tool(home.path(), create("Pellix", "/opt/Pellix/bin/pellix"));
  EXPECT_EQ(created.status.code, 0) << created.standard_error;
  EXPECT_EQ(created.standard_error, "");
  EXPECT_EQ(read_file(entry),
            "[Desktop Entry]\nType=Application\nVersion=1.5\nName=Pellix\n"
            "Exec=\"/opt/Pellix/bin/pellix\"\nX-Pellix-RunLevel=HIGHEST\n");
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  auto query = tool(home.path(), {"/query", "/tn", "Pellix"});  // options match in any case
  EXPECT_EQ(query.status.code, 0);
  EXPECT_NE(query.standard_output.find("Pellix"), std::string::npos);

  // /F replaces an existing entry, also one the user edited.
  write_file(entry, "[Desktop Entry]\nType=Application\nExec=/old/path --flag\nHidden=true\n");
  ASSERT_EQ(tool(home.path(), create("Pellix", "/new/pellix")).status.code, 0);
  EXPECT_NE(read_file(entry).find("Exec=\"/new/pellix\"\n"), std::string::npos);
  EXPECT_EQ(read_file(entry).find("Hidden"), std::string::npos);

  auto deleted = tool(home.path(), {"/Delete", "/TN", "Pellix", "/F"});
  EXPECT_EQ(deleted.status.code, 0) << deleted.standard_error;
  EXPECT_FALSE(fs::exists(entry));
  auto again = tool(home.path(), {"/Delete", "/TN", "Pellix", "/F"});
  EXPECT_EQ(again.status.code, 1);
  EXPECT_EQ(again.standard_error, "ERROR: The system cannot find the file specified.\n");
  // Nothing but entries is left behind (no temporary files).
  EXPECT_TRUE(fs::is_empty(home.path() / "autostart"));
}

TEST(Schtasks, FallsBackToHomeConfigAndFailsWithoutAnyFolder) {
  TempDir home;
  auto output = platform::run_captured(
      platform::Command{.program = PELLIX_SCHTASKS,
                        .args = create("Pellix", "/p"),
                        .env = {{"XDG_CONFIG_HOME", "relative/dir"}, {"HOME", home.path().string()}}});
  ASSERT_TRUE(output);
  EXPECT_EQ(output->status.code, 0) << output->standard_error;
  EXPECT_TRUE(fs::is_regular_file(home.path() / ".config" / "autostart" / "Pellix.desktop"));

  auto nowhere = run(create("Pellix", "/p"), fs::path());
  EXPECT_EQ(nowhere.exit_code, 1);
  EXPECT_EQ(nowhere.standard_error, "ERROR: The system cannot find the path specified.\n");
}

TEST(Schtasks, RefusesWhatItDoesNotUnderstand) {
  TempDir home;
  const fs::path dir = home.path() / "autostart";
  const std::string syntax = "ERROR: Invalid syntax. Type \"SCHTASKS /?\" for usage.\n";
  const std::string bad_name = "ERROR: The filename, directory name, or volume label syntax is incorrect.\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, syntax},
      {{"/Run", "/TN", "Pellix"}, "ERROR: Invalid argument/option - '/Run'. Type \"SCHTASKS /?\" for usage.\n"},
      {{"/Query"}, syntax},
      {{"/Query", "/TN"}, syntax},
      {{"/Query", "/TN", "a", "/TN", "b"}, syntax},
      {{"/Query", "/TN", "a", "/F"}, "ERROR: Invalid argument/option - '/F'. Type \"SCHTASKS /?\" for usage.\n"},
      {{"/Create", "/TN", "Pellix", "/SC", "ONLOGON", "/F"}, syntax},
      {{"/Create", "/TN", "Pellix", "/TR", "/p"}, syntax},
      {{"/Create", "/TN", "Pellix", "/SC", "DAILY", "/TR", "/p"},
       "ERROR: Invalid argument/option - 'DAILY'. Type \"SCHTASKS /?\" for usage.\n"},
      {{"/Create", "/TN", "Pellix", "/SC", "ONLOGON", "/RL", "ROOT", "/TR", "/p"},
       "ERROR: Invalid argument/option - 'ROOT'. Type \"SCHTASKS /?\" for usage.\n"},
      {{"/Create", "/TN", "Pellix", "/SC", "ONLOGON", "/TR", "\"\""},
       "ERROR: Invalid argument/option - '\"\"'. Type \"SCHTASKS /?\" for usage.\n"},
      {{"/Create", "/TN", "Pellix", "/SC", "ONLOGON", "/TR", "/p\x01"},
       "ERROR: Invalid argument/option - '/p\x01'. Type \"SCHTASKS /?\" for usage.\n"},
      {{"/Create", "/TN", "Pellix", "/SC", "ONLOGON", "/TR", "/p\xff"},
       "ERROR: Invalid argument/option - '/p\xff'. Type \"SCHTASKS /?\" for usage.\n"},
      {{"/Create", "/TN", "../escape", "/SC", "ONLOGON", "/F", "/TR", "/p"}, bad_name},
      {{"/Delete", "/TN", "\\Folder\\Pellix", "/F"}, bad_name},
      {{"/Query", "/TN", ""}, bad_name},
      {{"/Query", "/TN", "line\nbreak"}, bad_name},
  };
  for (const auto& [args, error] : cases) {
    const auto outcome = run(args, dir);
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    EXPECT_EQ(outcome.exit_code, 1) << shown;
    EXPECT_EQ(outcome.standard_error, error) << shown;
    EXPECT_EQ(outcome.standard_output, "") << shown;
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(home.path() / "escape.desktop"));
}

TEST(Schtasks, WithoutForceAnExistingTaskIsKept) {
  TempDir home;
  ASSERT_EQ(run(create("Pellix", "/first"), home.path()).exit_code, 0);
  const std::vector<std::string> args = {"/Create", "/TN", "Pellix", "/SC", "ONLOGON", "/TR", "/second"};
  const auto second = run(args, home.path());
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.standard_error, "ERROR: Cannot create a file when that file already exists.\n");
  EXPECT_NE(read_file(home.path() / "Pellix.desktop").find("/first"), std::string::npos);
  EXPECT_NE(read_file(home.path() / "Pellix.desktop").find("X-Pellix-RunLevel=HIGHEST"), std::string::npos);
}

// An entry that is a link elsewhere is replaced by a file of its own, never written through.
TEST(Schtasks, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir home;
  const fs::path outside = home.path() / "outside.txt";
  write_file(outside, "keep me");
  fs::create_directories(home.path() / "autostart");
  fs::create_symlink(outside, home.path() / "autostart" / "Pellix.desktop");
  ASSERT_EQ(run(create("Pellix", "/p"), home.path() / "autostart").exit_code, 0);
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(home.path() / "autostart" / "Pellix.desktop"));
}

TEST(Schtasks, ARefusedWriteIsAnErrorLine) {
  TempDir home;
  write_file(home.path() / "autostart", "a file where the folder should be");
  const auto outcome = run(create("Pellix", "/p"), home.path() / "autostart");
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(outcome.standard_error.starts_with("ERROR: ")) << outcome.standard_error;
  EXPECT_TRUE(outcome.standard_error.ends_with(".\n")) << outcome.standard_error;
  EXPECT_EQ(std::count(outcome.standard_error.begin(), outcome.standard_error.end(), '\n'), 1);
}

TEST(DesktopExec, QuotingByTheDesktopEntryRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/pellix", R"("/usr/bin/pellix")"},
      {"/opt/My Apps/pellix", R"("/opt/My Apps/pellix")"},
      {R"(/a"b)", R"("/a\\"b")"},   // \" in the quoted argument, its backslash escaped again
      {R"(/a\b)", R"("/a\\\\b")"},  // a literal backslash takes four
      {"/$HOME/`x`", R"("/\\$HOME/\\`x\\`")"},
      {"/100%/%f", R"("/100%%/%%f")"},  // no field code is expanded
      {"/it's;(x)|&<>~*?#", R"("/it's;(x)|&<>~*?#")"},
      {"/a\nb\tc\rd", R"("/a\nb\tc\rd")"},
      {"/路径/пеликс", R"("/路径/пеликс")"},
  };
  for (const auto& [arg, exec] : cases) EXPECT_EQ(desktop_exec_argument(arg), exec) << arg;
}

// The proof that matters: the session's launcher (GLib's, as GNOME and others use) starts exactly
// the program the entry was created for, whatever its path holds. Not a "%": GLib looks the
// program up before it undoes the "%%" escape, so it refuses such an entry however it is written.
TEST(DesktopExec, TheSessionLauncherStartsTheExactPath) {
  TempDir home;
  const fs::path marker = home.path() / "started";
  const std::string names[] = {
      "pellix",
      "My Apps/Pellix 1.0/pellix",
      "quote\"d/back\\slash\\",
      "$HOME `id` 'single' ;&|<>(x)*?#~",
      "路径 с пробелом/pellix",
      "tab\tand newline\n/pellix",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path program = home.path() / "programs" / name;
    write_file(program, "#!/bin/sh\nprintf '%s' \"$0\" > \"$PELLIX_MARKER\"\n");
    fs::permissions(program, fs::perms::owner_all);
    fs::remove(marker);

    const fs::path dir = home.path() / "autostart";
    ASSERT_EQ(run(create("Pellix", program.string()), dir).exit_code, 0);

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename((dir / "Pellix.desktop").c_str());
    ASSERT_NE(info, nullptr) << read_file(dir / "Pellix.desktop");
    GAppLaunchContext* context = g_app_launch_context_new();
    g_app_launch_context_setenv(context, "PELLIX_MARKER", marker.c_str());
    GPid pid = 0;
    GError* error = nullptr;
    const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
        info, nullptr, context, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
        [](GDesktopAppInfo*, GPid child, gpointer data) { *static_cast<GPid*>(data) = child; }, &pid, &error);
    g_object_unref(context);
    g_object_unref(info);
    ASSERT_TRUE(launched) << (error != nullptr ? error->message : "");
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    EXPECT_EQ(read_file(marker), program.string());
  }
}

}  // namespace
}  // namespace pellix::schtasks
