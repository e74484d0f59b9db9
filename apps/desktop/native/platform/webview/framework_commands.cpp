#include "platform/webview/framework_commands.h"

#include <atomic>
#include <cstdint>

#include "platform/webview/app.h"

namespace pellix::webview {
namespace {

// Every page keeps its own listeners and receives every event; the id only lets it drop one
// again, so one counter for the process is enough.
std::atomic<std::int64_t> g_last_listener_id = 0;

void event_listen(Invoke& invoke) { invoke.resolve(++g_last_listener_id); }

void event_unlisten(Invoke& invoke) { invoke.resolve(nullptr); }

void event_emit(Invoke& invoke) {
  auto event = invoke.text("event");
  if (!event) return invoke.reject(event.error());
  auto payload = invoke.optional_json("payload");
  if (!payload) return invoke.reject(payload.error());
  invoke.answer(invoke.app().emit(*event, payload->value_or(nullptr)));
}

void app_name(Invoke& invoke) { invoke.resolve(invoke.app().identity().product_name); }
void app_version(Invoke& invoke) { invoke.resolve(invoke.app().identity().version); }
void app_identifier(Invoke& invoke) { invoke.resolve(invoke.app().identity().identifier); }

using FactReader = Json (*)(const WindowFacts&);

// A query of the calling window; fails when the window no longer exists.
template <FactReader read>
void window_query(Invoke& invoke) {
  auto facts = invoke.window().facts();
  if (!facts) return invoke.reject(facts.error());
  invoke.resolve(read(*facts));
}

Json title(const WindowFacts& f) { return f.title; }
// Sizes go to the page in physical pixels.
Json physical_size(const WindowFacts& f) {
  return {{"width", f.width * f.scale_factor}, {"height", f.height * f.scale_factor}};
}
Json scale_factor(const WindowFacts& f) { return f.scale_factor; }
Json visible(const WindowFacts& f) { return f.visible; }
Json decorated(const WindowFacts& f) { return f.decorated; }
Json resizable(const WindowFacts& f) { return f.resizable; }
Json focused(const WindowFacts& f) { return f.focused; }
Json minimized(const WindowFacts& f) { return f.minimized; }
Json maximized(const WindowFacts& f) { return f.maximized; }
Json skip_taskbar(const WindowFacts& f) { return f.skip_taskbar; }

}  // namespace

std::span<const CommandRow> framework_commands() {
  static const CommandRow rows[] = {
      {"plugin:event|listen", Runs::MainThread, &event_listen},
      {"plugin:event|unlisten", Runs::MainThread, &event_unlisten},
      {"plugin:event|emit", Runs::MainThread, &event_emit},
      {"plugin:event|emit_to", Runs::MainThread, &event_emit},
      {"plugin:app|name", Runs::MainThread, &app_name},
      {"plugin:app|version", Runs::MainThread, &app_version},
      {"plugin:app|identifier", Runs::MainThread, &app_identifier},
      {"plugin:window|title", Runs::MainThread, &window_query<&title>},
      {"plugin:window|inner_size", Runs::MainThread, &window_query<&physical_size>},
      {"plugin:window|outer_size", Runs::MainThread, &window_query<&physical_size>},
      {"plugin:window|scale_factor", Runs::MainThread, &window_query<&scale_factor>},
      {"plugin:window|is_visible", Runs::MainThread, &window_query<&visible>},
      {"plugin:window|is_decorated", Runs::MainThread, &window_query<&decorated>},
      {"plugin:window|is_resizable", Runs::MainThread, &window_query<&resizable>},
      {"plugin:window|is_focused", Runs::MainThread, &window_query<&focused>},
      {"plugin:window|is_minimized", Runs::MainThread, &window_query<&minimized>},
      {"plugin:window|is_maximized", Runs::MainThread, &window_query<&maximized>},
      {"plugin:window|is_skip_taskbar", Runs::MainThread, &window_query<&skip_taskbar>},
  };
  return rows;
}

}  // namespace pellix::webview
