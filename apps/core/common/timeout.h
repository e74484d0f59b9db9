#pragma once
// Time limits for operations that have no cancellation of their own (Boost 1.74's awaitables
// have none): the operation runs as a coroutine of its own, and the caller stops waiting for it
// when the limit passes. A result that arrives afterwards is destroyed unseen (a late stream is
// closed by its destructor), so an abandoned operation costs nothing but the time it still runs.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/asio.h"
#include "common/types.h"

namespace pellix::core {

namespace detail {
template <class T>
struct TimeoutState {
  explicit TimeoutState(Executor executor) : signal(executor) {}
  asio::steady_timer signal;
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

template <class T>
awaitable<void> run_for_timeout(std::shared_ptr<TimeoutState<T>> state, awaitable<T> operation) {
  try {
    T value = co_await std::move(operation);
    state->value.emplace(std::move(value));
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
  state->signal.cancel();
}
}  // namespace detail

// The operation's result, its exception, or CoreError("<what>: timed out") after `limit`.
// The operation may outlive the caller's frame: it must own (take by value) everything it uses
// but objects that live for the whole process.
template <class T>
awaitable<T> with_timeout(awaitable<T> operation, std::chrono::steady_clock::duration limit, std::string what) {
  Executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::TimeoutState<T>>(executor);
  state->signal.expires_after(limit);
  awaitable<void> runner = detail::run_for_timeout<T>(state, std::move(operation));
  asio::co_spawn(executor, std::move(runner), asio::detached);
  if (!state->done) {
    boost::system::error_code ec;
    co_await state->signal.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  if (!state->done) throw CoreError(what + ": timed out");
  if (state->error) std::rethrow_exception(state->error);
  T value = std::move(*state->value);
  co_return value;
}

// Calls `expire` (which closes what the guarded operations use) unless destroyed within `limit`.
// Re-armed by extend(), so it serves as an idle timer as well.
class Deadline {
 public:
  template <class F>
  Deadline(Executor executor, std::chrono::steady_clock::duration limit, F expire)
      : state_(std::make_shared<State>(executor, std::move(expire))), limit_(limit) {
    arm();
  }
  ~Deadline() {
    state_->stopped = true;
    state_->timer.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Moves the expiry to `limit` from now. Cheap: it only notes the time, and the timer looks at
  // it when it fires.
  void extend() { state_->last = Clock::now(); }
  bool expired() const { return state_->expired; }

 private:
  using Clock = std::chrono::steady_clock;
  struct State {
    State(Executor executor, std::function<void()> f) : timer(executor), expire(std::move(f)) {}
    asio::steady_timer timer;
    Clock::time_point last = Clock::now();
    Clock::duration limit{};
    std::function<void()> expire;
    bool stopped = false;
    bool expired = false;
  };

  void arm() {
    state_->limit = limit_;
    state_->timer.expires_after(limit_);
    wait(state_);
  }
  static void wait(std::shared_ptr<State> state) {
    state->timer.async_wait([state](const boost::system::error_code&) {
      if (state->stopped) return;
      // Extended meanwhile: wait for the rest of the new limit.
      if (const Clock::time_point due = state->last + state->limit; due > Clock::now()) {
        state->timer.expires_at(due);
        wait(state);
        return;
      }
      state->expired = true;
      state->expire();
    });
  }

  std::shared_ptr<State> state_;
  std::chrono::steady_clock::duration limit_;
};

}  // namespace pellix::core
