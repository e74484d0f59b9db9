#pragma once
// One row of a command table: the exact name the page invokes, the thread it runs on, and its
// body. Each module of the program exports its own rows; the router joins them. The framework's
// own commands use the same shape.
#include <string_view>

namespace pellix::webview {

class Invoke;

enum class Runs {
  // Runs to its end on the main thread, inside the request's callback.
  MainThread,
  // Moved into a new task of the asynchronous runtime; the request answers later.
  Task,
};

// A body takes its arguments (values the framework supplies first, then the page's in order; the
// first failure decides the error), runs, and answers the request exactly once.
struct CommandRow {
  std::string_view name;
  Runs runs;
  void (*body)(Invoke&);
};

}  // namespace pellix::webview
