#pragma once
// What connecting and the line test share about running a core on a configuration file of
// their own: one start sequence. Internal to this module.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/app_paths.h"
#include "platform/json.h"
#include "platform/process/process.h"
#include "platform/result.h"
#include "settings.h"
#include "state/desktop_state.h"

namespace pellix::engine::connect::detail {

// Deletes a core's configuration file when the flow leaves, whatever the outcome (a failure to
// delete is nothing to report).
class ConfigFileGuard {
 public:
  explicit ConfigFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ConfigFileGuard(ConfigFileGuard&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
  ConfigFileGuard& operator=(ConfigFileGuard&&) = delete;
  ConfigFileGuard(const ConfigFileGuard&) = delete;
  ConfigFileGuard& operator=(const ConfigFileGuard&) = delete;
  ~ConfigFileGuard();

 private:
  std::optional<std::filesystem::path> path_;
};

// A started core that nothing else owns yet: terminated and waited for when it goes out of
// scope, unless it has been handed on with release(). While it is held here, the flight's
// cancel ends it at once.
class StartedCore {
 public:
  StartedCore(platform::Child child, platform::CancelSignal& cancel)
      : child_(std::move(child)), attached_(cancel.attach(*child_)) {}
  StartedCore(StartedCore&& other) noexcept
      : child_(std::exchange(other.child_, std::nullopt)), attached_(std::move(other.attached_)) {}
  StartedCore& operator=(StartedCore&&) = delete;
  StartedCore(const StartedCore&) = delete;
  StartedCore& operator=(const StartedCore&) = delete;
  ~StartedCore() { stop(); }

  void stop();
  platform::Child& child() { return *child_; }
  platform::Child release();

 private:
  std::optional<platform::Child> child_;
  platform::CancelSignal::Attachment attached_;
};

// The stages of a start, in the order they run.
enum class StartStage { Write, Obtain, Firewall, Check, Log, Start, Wait, Ended, Cancelled };

struct StartFailure {
  StartStage stage;
  // The stage's own text (the system's, the check's, the firewall's, the acquisition's); empty
  // for Ended and Cancelled.
  std::string text;
  // Ended: how the core ended.
  platform::ExitStatus status{};
};

struct StartPlan {
  // Where the configuration is written (as the core reads it: two-space indentation, keys in
  // byte order, put in place anew so a planted link is replaced, never written through).
  std::filesystem::path config_path;
  // The log's path and the core's working folder, each asked for when its stage comes.
  std::function<Result<std::filesystem::path>()> log_path;
  std::function<Result<std::filesystem::path>()> working_dir;
  // How long the core must stay up before it counts as started.
  std::chrono::milliseconds wait{};
};

struct RunningCore {
  ConfigFileGuard config_file;  // deleted when the flow leaves
  StartedCore core;
  std::filesystem::path log_path;
};

// The sequence both flows run: write the configuration (its guard from then on), obtain the
// core, renew the firewall rule, let the core check the file, create the log, start the core,
// wait, and ask whether it ended. Every child is handed the flight's cancel signal; a cancel at
// any stage gives Cancelled, with the core stopped and the file gone. A failure from Obtain on
// deletes the file; one from Wait on stops the core first.
std::expected<RunningCore, StartFailure> start_core_sequence(const platform::AppPaths& paths, const Settings& settings,
                                                             const Json& config, const StartPlan& plan,
                                                             state::Flights::Flight& flight);

}  // namespace pellix::engine::connect::detail
