#pragma once
// The one shared state record of the running program, below both the shell and the engine.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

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
  auto with(F&& fn) -> Result<
      std::conditional_t<std::is_void_v<std::invoke_result_t<F, T&>>, std::monostate, std::invoke_result_t<F, T&>>> {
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

// The connects and line tests under way, which a disconnect or the program's end cuts short.
//
// Each flow holds a Flight for as long as it runs, and hands its cancel signal to every child it
// waits on or starts: a cancel ends those children at once and wakes the flow's waits, and the
// flow then unwinds, stopping its core and deleting its files. A disconnect cancels every connect
// under way (never a line test); the program's end cancels every flight, deletes the files they
// wrote itself (the flows may not get to run again before the process ends) and waits briefly for
// their children to end. Thread-safe.
class Flights {
 public:
  enum class Kind { Connect, Probe };

  class Flight {
   public:
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;
    ~Flight();

    platform::CancelSignal& signal() { return entry_->signal; }
    bool cancelled() const { return entry_->signal.cancelled(); }
    // Writes a new file (platform::files::write_new_file) that the program's end deletes should
    // this flight still run then. Never once the flight is cancelled: a file written after the
    // program's end removed the others would stay behind. Fails with the write's text, or with
    // an internal text when cancelled (callers look at cancelled() first).
    Status write_file(const std::filesystem::path& path, std::string_view bytes);

   private:
    struct Entry {
      Flights::Kind kind;
      platform::CancelSignal signal;
      std::vector<std::filesystem::path> files;
    };
    Flight(Flights& owner, std::shared_ptr<Entry> entry) : owner_(owner), entry_(std::move(entry)) {}
    Flights& owner_;
    std::shared_ptr<Entry> entry_;
    friend class Flights;
  };

  Flights() = default;
  Flights(const Flights&) = delete;
  Flights& operator=(const Flights&) = delete;

  // How many disconnects have begun in this process.
  std::uint64_t disconnect_generation();
  // Counts a disconnect and cancels every connect under way.
  void begin_disconnect();
  // A connect that noted `generation` when it was asked for: it starts cancelled when a
  // disconnect has begun since, or the program is ending.
  std::unique_ptr<Flight> begin_connect(std::uint64_t generation);
  // A line test; it starts cancelled when the program is ending.
  std::unique_ptr<Flight> begin_probe();
  // The program's end: cancels every flight now and later, deletes their files, and waits up to
  // `limit` for the flights to end (their flows unwound, their cores stopped with the cores'
  // process groups).
  void end_all(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<Flight> begin(Kind kind, bool cancelled);

  std::mutex mutex_;
  std::condition_variable flight_ended_;
  std::uint64_t disconnects_ = 0;
  bool ending_ = false;
  std::vector<std::shared_ptr<Flight::Entry>> entries_;
};

// Registered once at start with both slots empty. The two locks are never held together.
struct DesktopState {
  DesktopState();

  // The id of the line the recorded core was started for, exactly as the page sent it.
  GuardedSlot<std::optional<std::string>> active_node;
  // The running core child.
  GuardedSlot<std::optional<platform::Child>> core_process;
  // The connects and line tests under way; its own lock, taken alone.
  Flights flights;
};

// Asks, without waiting, whether the recorded child has ended; when it has, or the question fails,
// drops the record (handles closed, slot emptied) without terminating anything. Call with the
// core_process lock held. Returns whether a running child is still recorded.
bool reap_core(std::optional<platform::Child>& slot);

}  // namespace pellix::state
