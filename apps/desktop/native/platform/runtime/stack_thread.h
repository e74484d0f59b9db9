#pragma once
// Runs one function on a new thread with a stack of the given size and waits for it.
#include <cstddef>
#include <functional>
#include <string>

#include "platform/result.h"

namespace pellix::platform::runtime {

// Fails with the system's error text when the thread cannot be created. The function runs to its
// end before this returns.
Status run_with_stack(std::size_t stack_bytes, std::function<void()> fn);

}  // namespace pellix::platform::runtime
