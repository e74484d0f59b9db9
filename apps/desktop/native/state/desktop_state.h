#pragma once
// The one shared state record of the running program, below both the shell and the engine.
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/process/process.h"
#include "platform/result.h"

namespace pellix::state {

// A value under its own mutual-exclusion lock with a poisoned mark: an operation that ends
// abnormally (throws) while holding the lock sets the mark, which is never cleared; from then on
// every operation on the slot changes nothing and fails with the slot's `unavailable` text.
template <class T>
class GuardedSlot {
 public:
  explicit GuardedSlot(std::string_view unavailable) : unavailable_(unavailable) {}
  GuardedSlot(const GuardedSlot&) = delete;
  GuardedSlot& operator=(const GuardedSlot&) = delete;

  // Runs fn(value) under the lock. fn returns R (or void); the result is Result<R>, with
  // std::monostate for void.
  template <class F>
  auto with(F&& fn) -> Result<std::conditional_t<std::is_void_v<std::invoke_result_t<F, T&>>, std::monostate,
                                                  std::invoke_result_t<F, T&>>> {
    using R = std::invoke_result_t<F, T&>;
    std::lock_guard lock(mutex_);
    if (poisoned_) return fail(std::string(unavailable_));
    try {
      if constexpr (std::is_void_v<R>) {
        fn(value_);
        return std::monostate{};
      } else {
        return fn(value_);
      }
    } catch (...) {
      poisoned_ = true;
      return fail(std::string(unavailable_));
    }
  }

  bool poisoned() {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
  std::string_view unavailable_;
};

// Registered once at start with both slots empty. The two locks are never held together.
struct DesktopState {
  DesktopState();

  // The id of the line the recorded core was started for, exactly as the page sent it.
  GuardedSlot<std::optional<std::string>> active_node;
  // The running core child.
  GuardedSlot<std::optional<platform::Child>> core_process;
};

// Asks, without waiting, whether the recorded child has ended; when it has, or the question fails,
// drops the record (handles closed, slot emptied) without terminating anything. Call with the
// core_process lock held. Returns whether a running child is still recorded.
bool reap_core(std::optional<platform::Child>& slot);

}  // namespace pellix::state
