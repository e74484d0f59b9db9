#pragma once
// pellix-schtasks: the Task Scheduler's command-line tool for the command lines Pellix runs, on a
// Linux desktop. A task is an XDG autostart entry, `<autostart>/<name>.desktop`, which the
// desktop session starts when the user logs on:
//
//   /Query  /TN name                                        exit 0 when the entry exists
//   /Create /TN name /SC ONLOGON [/RL LIMITED|HIGHEST] [/F] /TR value
//                                                           writes the entry; /F replaces one
//   /Delete /TN name [/F]                                   removes the entry
//
// Options and the keywords ONLOGON, LIMITED and HIGHEST match in any letter case; options may
// come in any order after the operation. /TR is the task's program, optionally enclosed in double
// quotes (the form `"<path>"`), which become the entry's Exec quoted by the desktop-entry rules.
// The run level is recorded in the entry (`X-Pellix-RunLevel`); Linux has no elevated log-on
// start to map it to. Success: exit 0 and a SUCCESS line (or the query's table) on standard
// output. Failure: exit 1 and one "ERROR: ..." line on standard error.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace pellix::schtasks {

struct Outcome {
  int exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};

// Runs one command line (the arguments after the program name) against the autostart folder.
Outcome run(std::span<const std::string> args, const std::filesystem::path& autostart_dir);

// The autostart folder of the desktop session: $XDG_CONFIG_HOME/autostart, or
// $HOME/.config/autostart when XDG_CONFIG_HOME is unset, empty or relative (as the base-directory
// rules say). Empty when neither gives an absolute folder.
std::filesystem::path autostart_dir_from_environment();

// One Exec argument in the desktop entry's form: enclosed in double quotes with the double quote,
// backtick, dollar sign and backslash escaped by a backslash, % written as %% (a field code
// otherwise), then the string escapes of the key-file format (\\, \n, \t, \r) on top.
std::string desktop_exec_argument(std::string_view arg);

}  // namespace pellix::schtasks
