#include "state/desktop_state.h"

#include <algorithm>

#include "platform/files/files.h"
#include "state/messages.h"

namespace pellix::state {

DesktopState::DesktopState() : active_node(messages::kStateUnavailable), core_process(messages::kStateUnavailable) {}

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
  {
    std::lock_guard lock(owner_.mutex_);
    std::erase(owner_.entries_, entry_);
  }
  owner_.flight_ended_.notify_all();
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
  // The flows themselves are waited for, not only the children they started: a flow stops its
  // core with the core's process group as it unwinds, and a helper the core started (a plugin)
  // is reached only that way, whichever core it is.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A flow still under way at the limit waits on something that is not a child (a request); its
  // children were ended by the cancel itself.
  std::unique_lock lock(mutex_);
  const auto under_way = [&](const std::shared_ptr<Flight::Entry>& entry) {
    return std::ranges::find(entries_, entry) != entries_.end();
  };
  flight_ended_.wait_until(lock, deadline, [&] { return std::ranges::none_of(running, under_way); });
}

}  // namespace pellix::state
