#pragma once
// A small webview application framework on GTK 3 + WebKitGTK 4.1.
//
// The program registers its shared state, a setup hook, window-event hooks and a command router
// on a Builder, builds an App from a Context and runs the event loop on the main thread. The
// handles below (AppHandle, Window) are cheap to copy; all of their requests must be made on the
// main thread unless a method says otherwise.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/app_paths.h"
#include "platform/fatal.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/webview/types.h"

namespace pellix::webview {

// ---------------------------------------------------------------------------------------------
// Shared state: one value per type, registered before the app is built.
class StateRegistry {
 public:
  // Returns false when a value of this type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return slots_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  template <class T>
  T* get() const {
    auto it = slots_.find(std::type_index(typeid(T)));
    return it == slots_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

// ---------------------------------------------------------------------------------------------
// Windows.
class AppHandle;

// What the page may ask about its window. Sizes are logical pixels; the physical ones are these
// times the scale factor.
struct WindowFacts {
  std::string title;
  int width = 0;
  int height = 0;
  int scale_factor = 1;
  bool visible = false;
  bool decorated = false;
  bool resizable = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool skip_taskbar = false;
};

class WindowCore {
 public:
  virtual ~WindowCore() = default;
  virtual const std::string& label() const = 0;
  virtual Status hide() = 0;
  virtual Status show() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Result<WindowFacts> facts() = 0;
  // The application the window belongs to.
  virtual AppHandle app() = 0;
};

class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<WindowCore> core) : core_(std::move(core)) {}
  explicit operator bool() const { return core_ != nullptr; }
  const std::string& label() const { return core_->label(); }
  Status hide() { return core_ ? core_->hide() : fail("window not found"); }
  Status show() { return core_ ? core_->show() : fail("window not found"); }
  Status minimize() { return core_ ? core_->minimize() : fail("window not found"); }
  Status unminimize() { return core_ ? core_->unminimize() : fail("window not found"); }
  Status set_focus() { return core_ ? core_->set_focus() : fail("window not found"); }
  Result<WindowFacts> facts() { return core_ ? core_->facts() : fail("window not found"); }
  AppHandle app();

 private:
  std::shared_ptr<WindowCore> core_;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Moved, Resized, ScaleFactorChanged, ThemeChanged };

// Passed to window-event hooks. For CloseRequested a hook may prevent the close.
class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  void prevent_close() const { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  WindowEventKind kind_;
  mutable bool prevented_ = false;
};

// ---------------------------------------------------------------------------------------------
// Tray.
struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct Menu {
  std::vector<MenuItem> items;
};

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;                // clicks only
  MouseButtonState button_state = MouseButtonState::Up;  // single clicks only
};

using TrayMenuHandler = void (*)(AppHandle&, std::string_view item_id);
using TrayIconHandler = void (*)(AppHandle&, const TrayEvent&);

struct TrayConfig {
  Icon icon;
  std::string tooltip;
  std::optional<Menu> menu;
  bool menu_on_left_click = true;
  TrayMenuHandler on_menu = nullptr;
  TrayIconHandler on_icon = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The running application as the program's code sees it.
class AppCore {
 public:
  virtual ~AppCore() = default;
  virtual const StateRegistry& states() const = 0;
  virtual const AppIdentity& identity() const = 0;
  virtual const platform::AppPaths& paths() const = 0;
  virtual std::optional<Window> get_window(std::string_view label) = 0;
  // Emits a named event with a JSON payload to every page.
  virtual Status emit(std::string_view event, const Json& payload) = 0;
  // Ends the loop; the Exit event is delivered, the framework cleans up, the process exits with
  // the code. Safe to call from any thread.
  virtual void exit(int code) = 0;
  virtual const std::optional<Icon>& default_window_icon() const = 0;
  virtual Status create_tray(TrayConfig config) = 0;
};

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  template <class T>
  T* try_state() const {
    return core_ ? core_->states().get<T>() : nullptr;
  }
  const AppIdentity& identity() const { return core_->identity(); }
  const platform::AppPaths& paths() const { return core_->paths(); }
  std::optional<Window> get_window(std::string_view label) { return core_ ? core_->get_window(label) : std::nullopt; }
  Status emit(std::string_view event, const Json& payload) {
    return core_ ? core_->emit(event, payload) : fail("application not running");
  }
  void exit(int code) {
    if (core_) core_->exit(code);
  }
  const std::optional<Icon>& default_window_icon() const { return core_->default_window_icon(); }
  Status create_tray(TrayConfig config) { return core_->create_tray(std::move(config)); }

 private:
  std::shared_ptr<AppCore> core_;
};

inline AppHandle Window::app() { return core_ ? core_->app() : AppHandle(); }

// ---------------------------------------------------------------------------------------------
// Commands from the page.

// A command name as the framework's errors show it: whole, with control characters and the
// backslash escaped as in JSON ("a\u0000b"). The error travels to the page as a C string, where a
// raw NUL would cut it short.
std::string printable_command(std::string_view command);

// Where a command's one answer goes. Safe to use from any thread; the first answer wins and any
// later one is dropped.
class Reply {
 public:
  virtual ~Reply() = default;
  void resolve(Json value);
  void reject(std::string text);

 protected:
  virtual void send_value(Json value) = 0;
  virtual void send_error(std::string text) = 0;

 private:
  std::once_flag answered_;
};

// One command request: name, the page's argument object, and what the framework supplies. It can
// be moved into a task; it must be answered exactly once.
class Invoke {
 public:
  Invoke(std::string command, Json args, AppHandle app, Window window, std::shared_ptr<Reply> reply);

  const std::string& command() const { return command_; }
  const Json& args() const { return args_; }
  AppHandle& app() { return app_; }
  Window& window() { return window_; }

  // The registered state of type T, or the framework's error when none is registered.
  template <class T>
  Result<T*> state() const {
    if (T* value = app_.try_state<T>()) return value;
    return fail("state not managed for field `state` on command `" + printable_command(command_) + "`");
  }

  // Argument decoding by key and kind. Errors are the framework's argument error, naming the
  // command and the key.
  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<Json> array(std::string_view key) const;
  Result<std::optional<Json>> optional_json(std::string_view key) const;
  Result<std::optional<std::uint64_t>> optional_unsigned(std::string_view key) const;

  void resolve(Json value) { reply_->resolve(std::move(value)); }
  void reject(std::string text) { reply_->reject(std::move(text)); }
  // Null on success, the error text otherwise: the answer of a command that returns nothing.
  void answer(const Status& status) {
    if (status) resolve(nullptr);
    else reject(status.error());
  }

 private:
  const Json* find(std::string_view key) const;
  std::string arg_error(std::string_view key, std::string_view reason) const;
  std::string missing(std::string_view key) const;
  std::string wrong_type(const Json& value, std::string_view expected) const;

  std::string command_;
  Json args_;
  AppHandle app_;
  Window window_;
  std::shared_ptr<Reply> reply_;
};

// Returns true when the command was handled (answered now or by a task it started).
using InvokeHandler = bool (*)(Invoke&);
using SetupHook = Status (*)(AppHandle&);
using WindowEventHook = void (*)(Window&, const WindowEvent&);

// The framework's answer to a command name nobody handles.
std::string command_not_found_error(std::string_view command);

// ---------------------------------------------------------------------------------------------
// Run events.
enum class RunEventKind { Ready, ExitRequested, WindowEvent, WebviewEvent, Exit };

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  std::string window_label;      // window and webview events
  std::optional<int> exit_code;  // exit requested
};

using RunEventHook = void (*)(AppHandle&, const RunEvent&);

// ---------------------------------------------------------------------------------------------
class App {
 public:
  virtual ~App() = default;
  // Runs the event loop on the calling (main) thread; returns the exit code once it has ended,
  // the Exit event has been delivered and the framework has cleaned up.
  virtual int run(RunEventHook on_run_event) = 0;
};

class Builder {
 public:
  // Registers one shared state value, constructed in place. A second value of the same type is
  // a fatal error.
  template <class T, class... Args>
  Builder& manage(Args&&... args) {
    if (!states_.manage(std::make_shared<T>(std::forward<Args>(args)...)))
      platform::fatal(std::string("state for type '") + typeid(T).name() + "' is already being managed");
    return *this;
  }
  Builder& setup(SetupHook hook) {
    setup_ = hook;
    return *this;
  }
  Builder& on_window_event(WindowEventHook hook) {
    window_hooks_.push_back(hook);
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler) {
    invoke_ = handler;
    return *this;
  }
  // Builds the application (GTK and WebKit are initialised here). Fails with the reason.
  Result<std::unique_ptr<App>> build(Context context);

 private:
  StateRegistry states_;
  SetupHook setup_ = nullptr;
  std::vector<WindowEventHook> window_hooks_;
  InvokeHandler invoke_ = nullptr;
};

}  // namespace pellix::webview
