#include "engine/connect/core_run.h"

#include "engine/core/acquisition.h"
#include "engine/core/process_control.h"
#include "platform/files/files.h"

namespace pellix::engine::connect::detail {
namespace fs = std::filesystem;

ConfigFileGuard::~ConfigFileGuard() {
  if (path_) (void)platform::files::delete_file(*path_);  // gone or undeletable alike
}

void StartedCore::stop() {
  if (!child_) return;
  core::stop_core(*child_);
  child_.reset();
}

platform::Child StartedCore::release() {
  platform::Child child = std::move(*child_);
  child_.reset();
  return child;
}

std::expected<RunningCore, StartFailure> start_core_sequence(const platform::AppPaths& paths, const Settings& settings,
                                                             const Json& config, const StartPlan& plan,
                                                             state::Flights::Flight& flight) {
  // A stage's failure, unless the flight was cancelled meanwhile: then that is the reason.
  auto failed = [&](StartStage stage, std::string text) {
    if (flight.cancelled()) return std::unexpected(StartFailure{.stage = StartStage::Cancelled, .text = {}});
    return std::unexpected(StartFailure{.stage = stage, .text = std::move(text)});
  };

  std::string text;
  try {
    text = config.dump(2);
  } catch (const Json::exception& e) {
    return failed(StartStage::Write, e.what());
  }
  if (Status written = flight.write_file(plan.config_path, text); !written) {
    return failed(StartStage::Write, written.error());
  }
  ConfigFileGuard config_file(plan.config_path);

  auto core_path = core::ensure_core_binary(paths, settings);
  if (!core_path) return failed(StartStage::Obtain, core_path.error());
  if (flight.cancelled()) return failed(StartStage::Cancelled, {});
  if (Status blocked = core::ensure_firewall_block(*core_path, &flight.signal()); !blocked || flight.cancelled()) {
    return failed(StartStage::Firewall, blocked ? std::string() : blocked.error());
  }
  if (Status checked = core::singbox_check(*core_path, plan.config_path, &flight.signal());
      !checked || flight.cancelled()) {
    return failed(StartStage::Check, checked ? std::string() : checked.error());
  }

  auto log_path = plan.log_path();
  if (!log_path) return failed(StartStage::Log, log_path.error());
  auto log = core::create_core_log(*log_path);
  if (!log) return failed(StartStage::Log, log.error());
  auto working_dir = plan.working_dir();
  if (!working_dir) return failed(StartStage::Log, working_dir.error());
  auto child = core::start_core(*core_path, plan.config_path, *working_dir, std::move(*log));
  if (!child) return failed(StartStage::Start, child.error());
  // Attached at once: a cancel from here on ends the core without waiting for this thread.
  StartedCore started(std::move(*child), flight.signal());

  if (flight.signal().sleep_for(plan.wait)) return failed(StartStage::Cancelled, {});
  auto ended = started.child().try_wait();
  if (!ended) return failed(StartStage::Wait, ended.error());
  if (*ended) {
    if (flight.cancelled()) return failed(StartStage::Cancelled, {});
    return std::unexpected(StartFailure{.stage = StartStage::Ended, .text = {}, .status = **ended});
  }
  return RunningCore{.config_file = std::move(config_file), .core = std::move(started), .log_path = *log_path};
}

}  // namespace pellix::engine::connect::detail
