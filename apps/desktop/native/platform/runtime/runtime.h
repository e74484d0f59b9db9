#pragma once
// The asynchronous task runtime: runs each submitted task to its end on a worker thread.
//
// Contract:
// - Created on first use. It starts one worker per logical processor and adds a worker whenever
//   a task arrives while every worker is busy, so a task never queues behind blocked ones (tasks
//   block on HTTP, child processes and sleeps). Workers beyond the base count retire after a
//   while idle.
// - Nothing keeps a task's handle: no waiting, cancelling or limiting. A task runs to its end even
//   when whoever submitted it has forgotten it.
// - A task that throws is contained: the exception is swallowed on the worker (the task's own
//   code is responsible for answering its caller before that can happen).
#include <cstddef>
#include <functional>

namespace pellix::platform::runtime {

using Task = std::function<void()>;

void spawn(Task task);

// Introspection for tests and benchmarks.
std::size_t worker_count();
std::size_t base_worker_count();

}  // namespace pellix::platform::runtime
