#include "platform/runtime/runtime.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace pellix::platform::runtime {
namespace {

constexpr auto kIdleRetire = std::chrono::seconds(30);

class Pool {
 public:
  Pool() : base_(std::max<std::size_t>(1, std::thread::hardware_concurrency())) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < base_; ++i) start_worker_locked();
  }

  void submit(Task task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // Every idle worker may already be claimed by a task queued before this one.
    if (idle_ < queue_.size()) start_worker_locked();
    cv_.notify_one();
  }

  std::size_t workers() {
    std::lock_guard lock(mutex_);
    return workers_;
  }
  std::size_t base() const { return base_; }

 private:
  void start_worker_locked() {
    ++workers_;
    std::thread([this] { work(); }).detach();
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleRetire, [this] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        if (workers_ > base_) {
          --workers_;
          return;
        }
        continue;
      }
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
      }
      task = nullptr;
      lock.lock();
    }
  }

  const std::size_t base_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
};

Pool& pool() {
  // Leaked on purpose: detached workers may still touch it while static destructors run.
  static Pool* instance = new Pool();
  return *instance;
}

}  // namespace

void spawn(Task task) { pool().submit(std::move(task)); }
std::size_t worker_count() { return pool().workers(); }
std::size_t base_worker_count() { return pool().base(); }

}  // namespace pellix::platform::runtime
