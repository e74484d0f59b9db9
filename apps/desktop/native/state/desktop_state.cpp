#include "state/desktop_state.h"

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
