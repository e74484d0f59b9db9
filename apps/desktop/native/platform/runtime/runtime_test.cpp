#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <vector>

namespace pellix::platform::runtime {
namespace {

TEST(Runtime, TasksNeverQueueBehindBlockedOnes) {
  // Block more tasks than there are base workers; one more task must still run at once.
  const std::size_t blockers = base_worker_count() + 3;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch started(static_cast<std::ptrdiff_t>(blockers));
  for (std::size_t i = 0; i < blockers; ++i) {
    spawn([&started, released] {
      started.count_down();
      released.wait();
    });
  }
  started.wait();  // every blocker is running: none waited in a queue

  std::promise<int> ran;
  spawn([&ran] { ran.set_value(7); });
  EXPECT_EQ(ran.get_future().get(), 7);
  EXPECT_GE(worker_count(), blockers + 1);
  release.set_value();
}

TEST(Runtime, ThrowingTaskDoesNotKillTheWorkerPool) {
  spawn([] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  spawn([&ran] { ran.set_value(); });
  ran.get_future().get();
}

}  // namespace
}  // namespace pellix::platform::runtime
