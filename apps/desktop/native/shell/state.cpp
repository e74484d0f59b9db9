#include "shell/state.h"

namespace pellix::shell {

bool reap_core(std::optional<platform::Child>& slot) {
  if (!slot) return false;  // nothing recorded: no system call at all
  auto ended = slot->try_wait();
  if (ended && !*ended) return true;
  slot.reset();
  return false;
}

}  // namespace pellix::shell
