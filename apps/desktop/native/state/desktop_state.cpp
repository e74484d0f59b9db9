#include "state/desktop_state.h"

#include <algorithm>

#include "platform/files/files.h"
#include "state/messages.h"

namespace pellix::state {

DesktopState::DesktopState()
    : active_node(messages::kStateUnavailable), core_process(messages::kStateUnavailable) {}

bool reap_core(std::optional<platform::Child>& slot) {
  if (!slot) return false;  // nothing recorded: no system call at all
  auto ended = slot->try_wait();
  if (ended && !*ended) return true;
  slot.reset();
  return false;
}

}  // namespace pellix::state

namespace pellix::state {

Flights::Flight::~Flight() {
  std::lock_guard lock(owner_.mutex_);
  std::erase(owner_.entries_, entry_);
}

Status Flights::Flight::write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::lock_guard lock(owner_.mutex_);
  if (entry_->signal.cancelled()) return fail("cancelled");
  entry_->files.push_back(path);
  return platform::files::write_new_file(path, bytes);
}

std::uint64_t Flights::disconnect_generation() {
  std::lock_guard lock(mutex_);
  return disconnects_;
}

void Flights::begin_disconnect() {
  std::lock_guard lock(mutex_);
  ++disconnects_;
  for (const auto& entry : entries_) {
    if (entry->kind == Kind::Connect) entry->signal.cancel();
  }
}

std::unique_ptr<Flights::Flight> Flights::begin(Kind kind, bool cancelled) {
  auto entry = std::make_shared<Flight::Entry>();
  entry->kind = kind;
  if (cancelled || ending_) entry->signal.cancel();
  entries_.push_back(entry);
  return std::unique_ptr<Flight>(new Flight(*this, std::move(entry)));
}

std::unique_ptr<Flights::Flight> Flights::begin_connect(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  return begin(Kind::Connect, generation != disconnects_);
}

std::unique_ptr<Flights::Flight> Flights::begin_probe() {
  std::lock_guard lock(mutex_);
  return begin(Kind::Probe, false);
}

void Flights::end_all(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<Flight::Entry>> running;
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    running = entries_;
    for (const auto& entry : running) {
      entry->signal.cancel();
      // A flight writes its files under this lock and never once cancelled: these are all.
      for (const auto& file : entry->files) (void)platform::files::delete_file(file);  // gone already or not
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& entry : running) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    entry->signal.await_attached(left);
  }
}

}  // namespace pellix::state
