#pragma once
// Small helpers shared by the framework's GTK sources (internal to platform/webview).
#include <glib-object.h>

#include <functional>
#include <memory>

namespace pellix::webview::gtk {

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Runs fn on the main thread: at once when called there (and nothing else is running on the
// main context), else from the main loop. Safe to call from any thread.
void on_main(std::function<void()> fn);

}  // namespace pellix::webview::gtk
