// The framework on GTK 3 + WebKitGTK 4.1.
//
// Traps this code works around:
// - A JSC context created before the first load stalls the page: the one used to build reply
//   values is created lazily, on the first reply.
// - Local-storage writes of the last moments are lost on a plain quit of the main loop: exit
//   destroys the views, does one website-data fetch round trip, and only then quits.
// - Object key order is not kept through JSCValue accessors: messages are converted to JSON text
//   with jsc_value_to_json and parsed as a whole.
// - WebKitGTK has no `app-region: drag`: the init script reports a primary-button press on a
//   drag region and the window starts a move with the real button event recorded here.
#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/webview/app.h"
#include "platform/webview/init_script.h"
#include "platform/webview/permissions.h"

namespace pellix::webview {
namespace {

namespace fs = std::filesystem;

constexpr const char* kScheme = "app";
constexpr const char* kOrigin = "app://localhost";

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

fs::path home_dir() { return env_or("HOME", g_get_home_dir()); }
fs::path user_data_dir() { return env_or("XDG_DATA_HOME", (home_dir() / ".local/share").string()); }
fs::path user_cache_dir() { return env_or("XDG_CACHE_HOME", (home_dir() / ".cache").string()); }

fs::path executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

const char* mime_for(std::string_view path) {
  auto ends = [&](std::string_view s) { return path.ends_with(s); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Runs fn on the main thread (now, when already there).
void on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

JSCContext* reply_context() {
  static JSCContext* ctx = nullptr;  // main thread only
  if (!ctx) ctx = jsc_context_new();
  return ctx;
}

// A command's answer channel into one page's pending promise.
class WebKitReply final : public Reply {
 public:
  explicit WebKitReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
  ~WebKitReply() override {
    WebKitScriptMessageReply* r = reply_;
    // An unanswered request would leave the page's promise pending forever.
    bool answered = answered_.load();
    on_main([r, answered] {
      if (!answered) webkit_script_message_reply_return_error_message(r, "command ended without an answer");
      webkit_script_message_reply_unref(r);
    });
  }

 protected:
  void send_value(Json value) override {
    answered_ = true;
    WebKitScriptMessageReply* r = webkit_script_message_reply_ref(reply_);
    on_main([r, text = value.dump(-1, ' ', false, Json::error_handler_t::replace)] {
      JSCValue* v = jsc_value_new_from_json(reply_context(), text.c_str());
      if (v) {
        webkit_script_message_reply_return_value(r, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(r, "answer is not valid JSON");
      }
      webkit_script_message_reply_unref(r);
    });
  }
  void send_error(std::string text) override {
    answered_ = true;
    WebKitScriptMessageReply* r = webkit_script_message_reply_ref(reply_);
    on_main([r, text = std::move(text)] {
      webkit_script_message_reply_return_error_message(r, text.c_str());
      webkit_script_message_reply_unref(r);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  std::atomic<bool> answered_ = false;
};

class GtkApp;

class GtkWindowCore final : public WindowCore {
 public:
  GtkWindowCore(GtkApp* app, WindowConfig config) : app_(app), config_(std::move(config)) {}
  ~GtkWindowCore() override {
    if (last_press_) gdk_event_free(last_press_);
  }

  const std::string& label() const override { return config_.label; }
  Status hide() override {
    if (!window_) return fail("window not found");
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  }
  Status show() override {
    if (!window_) return fail("window not found");
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  }
  Status minimize() override {
    if (!window_) return fail("window not found");
    gtk_window_iconify(window_);
    return {};
  }
  Status unminimize() override {
    if (!window_) return fail("window not found");
    gtk_window_deiconify(window_);
    return {};
  }
  Status set_focus() override {
    if (!window_) return fail("window not found");
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
    return {};
  }
  AppHandle app() override;

  GtkApp* app_;
  WindowConfig config_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GdkEvent* last_press_ = nullptr;
  std::weak_ptr<GtkWindowCore> self_;
};

class GtkApp final : public AppCore, public App, public std::enable_shared_from_this<GtkApp> {
 public:
  GtkApp(StateRegistry states, SetupHook setup, std::vector<WindowEventHook> window_hooks, InvokeHandler invoke,
         Context context)
      : states_(std::move(states)),
        setup_(setup),
        window_hooks_(std::move(window_hooks)),
        invoke_(invoke),
        context_(std::move(context)) {
    paths_.identifier = context_.identity.identifier;
    fs::path exe = executable_path();
    paths_.resource_dir = exe.parent_path().parent_path() / "share" / "pellix";
#ifdef PELLIX_DEVELOPMENT_ROOT
    paths_.development_root = fs::path(PELLIX_DEVELOPMENT_ROOT);
#endif
  }

  Status init() {
    skip_gl_probes();
    bool opened = gtk_init_check(nullptr, nullptr);
    if (opened) g_object_unref(webkit_settings_new());  // WebKit's probe runs with its first settings object
    restore_environment();
    if (!opened) return fail("failed to initialise GTK: cannot open display");
    start_accessibility_bus();
    g_set_application_name(context_.identity.product_name.c_str());
    default_icon_ = load_default_icon();
    automation_ = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;

    fs::path data = user_data_dir() / paths_.identifier / "webview";
    fs::path cache = user_cache_dir() / paths_.identifier / "webview";
    GPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    web_context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    webkit_web_context_set_cache_model(web_context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context_.get(), kScheme, &GtkApp::on_scheme_request, this, nullptr);
    // A secure context (the page uses the Web Crypto digest) that is still not an HTTPS origin.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context_.get()),
                                                          kScheme);
    if (automation_) {
      webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
      g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
    }
    return {};
  }

  // ---- AppCore
  const StateRegistry& states() const override { return states_; }
  const platform::AppPaths& paths() const override { return paths_; }
  std::optional<Window> get_window(std::string_view label) override {
    for (auto& w : windows_)
      if (w->label() == label && w->window_) return Window(w);
    return std::nullopt;
  }
  Status emit(std::string_view event, const Json& payload) override {
    std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    for (auto& w : windows_) {
      if (!w->view_) continue;
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert(&args, "event", "s", std::string(event).c_str());
      g_variant_dict_insert(&args, "payload", "s", text.c_str());
      webkit_web_view_call_async_javascript_function(
          w->view_,
          "const i = window.__PELLIX_INTERNALS__; return i ? i.__dispatch(event, JSON.parse(payload)) : 0;", -1,
          g_variant_dict_end(&args), nullptr, nullptr, nullptr, &GtkApp::on_emit_done, nullptr);
    }
    return {};
  }
  void exit(int code) override {
    std::weak_ptr<GtkApp> weak = weak_from_this();
    on_main([weak, code] {
      if (auto self = weak.lock()) self->begin_exit(code);
    });
  }
  const std::optional<Icon>& default_window_icon() const override { return default_icon_; }
  Status create_tray(TrayConfig config) override;
  AppHandle handle() { return AppHandle(shared_from_this()); }

  // ---- App
  int run(RunEventHook on_run_event) override {
    run_hook_ = on_run_event;
    AppHandle handle(shared_from_this());
    handle_ = handle;
    for (const WindowConfig& wc : context_.windows) {
      if (!wc.create) continue;
      if (Status s = create_window(wc); !s) {
        std::fprintf(stderr, "error while running application: failed to create window %s: %s\n", wc.label.c_str(),
                     s.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
      }
    }
    if (setup_) {
      if (Status s = setup_(handle); !s) {
        std::fprintf(stderr, "error while running application: setup hook failed: %s\n", s.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
      }
    }
    deliver({RunEventKind::Ready, {}, std::nullopt});
    if (!exiting_) gtk_main();
    deliver({RunEventKind::Exit, {}, std::nullopt});
    cleanup();
    return exit_code_;
  }

 private:
  void deliver(const RunEvent& event) {
    if (run_hook_) run_hook_(handle_, event);
  }

  void begin_exit(int code) {
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    deliver({RunEventKind::ExitRequested, {}, code});
    // Destroying the views makes the network process commit each origin's local storage; the
    // fetch round trip returns once that has happened.
    for (auto& w : windows_) {
      if (w->window_) {
        GtkWidget* widget = GTK_WIDGET(w->window_);
        w->window_ = nullptr;
        w->view_ = nullptr;
        gtk_widget_destroy(widget);
      }
    }
    if (gtk_main_level() == 0) return;  // exit requested before the loop started
    webkit_website_data_manager_fetch(webkit_web_context_get_website_data_manager(web_context_.get()),
                                      WEBKIT_WEBSITE_DATA_LOCAL_STORAGE, nullptr, &GtkApp::on_flushed, nullptr);
  }

  static void on_flushed(GObject* manager, GAsyncResult* result, gpointer) {
    GList* list = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, nullptr);
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void cleanup() {
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_icon_) {
      gtk_status_icon_set_visible(status_icon_, FALSE);
      g_object_unref(status_icon_);
      status_icon_ = nullptr;
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!tray_icon_dir_.empty()) {
      std::error_code ec;
      fs::remove_all(tray_icon_dir_, ec);
    }
  }

  // ---- windows
  Status create_window(const WindowConfig& wc) {
    auto core = std::make_shared<GtkWindowCore>(this, wc);
    core->self_ = core;

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(kInitScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(ucm, "script-message-with-reply-received::pellix", G_CALLBACK(&GtkApp::on_message), core.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "pellix", nullptr)) {
      g_object_unref(ucm);
      return fail("cannot register the command channel");
    }
    if (wc.drag_regions) {
      g_signal_connect(ucm, "script-message-received::pellix_drag", G_CALLBACK(&GtkApp::on_drag_message), core.get());
      webkit_user_content_manager_register_script_message_handler(ucm, "pellix_drag");
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    if (wc.user_agent) webkit_settings_set_user_agent(settings, wc.user_agent->c_str());

    core->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                               "user-content-manager", ucm, "settings", settings,
                                               "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    g_signal_connect(core->view_, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), nullptr);
    g_signal_connect(core->view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                                  WebKitHitTestResult*, gpointer) -> gboolean {
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(core->view_, "button-press-event", G_CALLBACK(&GtkApp::on_button_press), core.get());
    g_signal_connect(core->view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                       webkit_web_view_reload(v);
                     }),
                     nullptr);
    if (automation_)
      g_signal_connect(core->view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         static_cast<GtkApp*>(self)->exit(0);
                       }),
                       this);

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    core->window_ = window;
    gtk_window_set_title(window, wc.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(wc.width), static_cast<int>(wc.height));
    if (wc.min_width || wc.min_height || wc.max_width || wc.max_height) {
      GdkGeometry geometry{};
      int mask = 0;
      if (wc.min_width || wc.min_height) {
        geometry.min_width = static_cast<int>(wc.min_width.value_or(0));
        geometry.min_height = static_cast<int>(wc.min_height.value_or(0));
        mask |= GDK_HINT_MIN_SIZE;
      }
      if (wc.max_width || wc.max_height) {
        geometry.max_width = static_cast<int>(wc.max_width.value_or(G_MAXSHORT));
        geometry.max_height = static_cast<int>(wc.max_height.value_or(G_MAXSHORT));
        mask |= GDK_HINT_MAX_SIZE;
      }
      gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(mask));
    }
    gtk_window_set_resizable(window, wc.resizable);
    gtk_window_set_decorated(window, wc.decorations);
    gtk_window_set_skip_taskbar_hint(window, wc.skip_taskbar);
    gtk_window_set_keep_above(window, wc.always_on_top);
    gtk_window_set_keep_below(window, wc.always_on_bottom);
    gtk_window_set_deletable(window, wc.closable);
    if (wc.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (wc.x && wc.y) gtk_window_move(window, static_cast<int>(*wc.x), static_cast<int>(*wc.y));
    if (default_pixbuf_) gtk_window_set_icon(window, default_pixbuf_.get());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(core->view_));
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkApp::on_delete), core.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkApp::on_focus_in), core.get());

    windows_.push_back(core);
    std::string url = std::string(kOrigin) + "/" + wc.url;
    webkit_web_view_load_uri(core->view_, url.c_str());
    gtk_widget_show(GTK_WIDGET(core->view_));
    if (wc.maximized) gtk_window_maximize(window);
    if (wc.fullscreen) gtk_window_fullscreen(window);
    if (wc.visible) {
      gtk_widget_show(GTK_WIDGET(window));
      if (wc.focus) gtk_window_present(window);
    }
    return {};
  }

  void window_event(GtkWindowCore* core, const WindowEvent& event) {
    auto self = core->self_.lock();
    if (!self) return;
    Window window(self);
    for (WindowEventHook hook : window_hooks_) hook(window, event);
    deliver({RunEventKind::WindowEvent, core->label(), std::nullopt});
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* core = static_cast<GtkWindowCore*>(data);
    WindowEvent event(WindowEventKind::CloseRequested);
    core->app_->window_event(core, event);
    if (event.close_prevented()) return TRUE;
    core->window_ = nullptr;
    core->view_ = nullptr;
    return FALSE;  // let GTK destroy it
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* core = static_cast<GtkWindowCore*>(data);
    core->app_->window_event(core, WindowEvent(WindowEventKind::Focused));
    return FALSE;
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
    auto* core = static_cast<GtkWindowCore*>(data);
    if (ev->type == GDK_BUTTON_PRESS && ev->button == 1) {
      if (core->last_press_) gdk_event_free(core->last_press_);
      core->last_press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(ev));
    }
    return FALSE;
  }

  static void on_drag_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    auto* core = static_cast<GtkWindowCore*>(data);
    if (!core->window_ || !core->last_press_) return;
    // The page's report arrives after the press; a move that starts after the release would
    // stick to the pointer.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(core->window_));
    if (!gdk_window) return;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_window, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return;
    GdkEventButton* b = &core->last_press_->button;
    gtk_window_begin_move_drag(core->window_, static_cast<int>(b->button), static_cast<int>(b->x_root),
                               static_cast<int>(b->y_root), b->time);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
      // The window shows the application's own page only.
      if (!g_str_has_prefix(uri, "app://localhost/")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // ---- page files
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string> body;
    if (self->context_.assets.table && path) body = self->context_.assets.table->get(path);
    if (!body) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path ? path : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* owned = new std::string(std::move(*body));
    GBytes* bytes =
        g_bytes_new_with_free_func(owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                                   owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, mime_for(path));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The page's module script and style sheet are requested cross-origin (anonymous mode).
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    if (self->context_.security.content_security_policy)
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  self->context_.security.content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- commands
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* core = static_cast<GtkWindowCore*>(data);
    GtkApp* self = core->app_;
    auto sink = std::make_shared<WebKitReply>(reply);
    char* text = jsc_value_to_json(message, 0);
    std::optional<Json> parsed = text ? parse_json(text) : std::nullopt;
    g_free(text);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      sink->reject("invalid command message");
      return TRUE;
    }
    std::string cmd = (*parsed)["cmd"].get<std::string>();
    Json args = parsed->contains("args") ? (*parsed)["args"] : Json::object();
    auto window = core->self_.lock();
    Invoke invoke(cmd, std::move(args), self->handle_, window ? Window(window) : Window(), sink);

    constexpr std::string_view kPlugin = "plugin:";
    if (std::string_view(cmd).starts_with(kPlugin)) {
      self->framework_command(*core, std::string_view(cmd).substr(kPlugin.size()), invoke);
      return TRUE;
    }
    if (!self->invoke_ || !self->invoke_(invoke)) invoke.reject(command_not_found_error(cmd));
    return TRUE;
  }

  // The framework's own commands, behind the window's permission sets.
  void framework_command(GtkWindowCore& core, std::string_view command, Invoke& invoke) {
    if (!is_granted(context_.capabilities, core.label(), command)) {
      invoke.reject(not_allowed_error(command));
      return;
    }
    GtkWindow* w = core.window_;
    auto flag = [&](bool value) { invoke.resolve(value); };
    if (command == "event|listen") {
      invoke.resolve(++next_listener_id_);
    } else if (command == "event|unlisten") {
      invoke.resolve(nullptr);
    } else if (command == "event|emit" || command == "event|emit_to") {
      auto event = invoke.text("event");
      if (!event) return invoke.reject(event.error());
      auto payload = invoke.optional_json("payload");
      (void)emit(*event, payload && *payload ? **payload : Json());
      invoke.resolve(nullptr);
    } else if (command == "app|name") {
      invoke.resolve(context_.identity.product_name);
    } else if (command == "app|version") {
      invoke.resolve(context_.identity.version);
    } else if (command == "app|identifier") {
      invoke.resolve(context_.identity.identifier);
    } else if (!w) {
      invoke.reject("window not found");
    } else if (command == "window|title") {
      invoke.resolve(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    } else if (command == "window|inner_size" || command == "window|outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
      invoke.resolve(Json{{"width", width * scale}, {"height", height * scale}});
    } else if (command == "window|scale_factor") {
      invoke.resolve(gtk_widget_get_scale_factor(GTK_WIDGET(w)));
    } else if (command == "window|is_visible") {
      flag(gtk_widget_get_visible(GTK_WIDGET(w)));
    } else if (command == "window|is_decorated") {
      flag(gtk_window_get_decorated(w));
    } else if (command == "window|is_resizable") {
      flag(gtk_window_get_resizable(w));
    } else if (command == "window|is_focused") {
      flag(gtk_window_is_active(w));
    } else if (command == "window|is_minimized") {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
      flag(gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED));
    } else if (command == "window|is_maximized") {
      flag(gtk_window_is_maximized(w));
    } else if (command == "window|is_skip_taskbar") {
      flag(gtk_window_get_skip_taskbar_hint(w));
    } else {
      invoke.reject("command " + std::string(command) + " is not available on this platform");
    }
  }

  static void on_emit_done(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (error) g_error_free(error);
    if (value) g_object_unref(value);
  }

  // ---- automation
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context_.identity.product_name.c_str());
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                       auto* app = static_cast<GtkApp*>(d);
                       for (auto& w : app->windows_)
                         if (w->view_) return w->view_;
                       return nullptr;
                     }),
                     self);
  }

  // ---- icons
  std::optional<Icon> load_default_icon() {
    if (context_.icon_group.empty()) return std::nullopt;
    int width = 0, height = 0;
    if (!gtk_icon_size_lookup(GTK_ICON_SIZE_DND, &width, &height) || width <= 0) width = 32;
    if (height <= 0) height = 32;
    // The image of that size, else the smallest larger one, else the largest, scaled.
    const IconImage* best = nullptr;
    for (const IconImage& image : context_.icon_group) {
      if (!best) best = &image;
      bool fits = image.size >= width;
      bool best_fits = best->size >= width;
      if ((fits && (!best_fits || image.size < best->size)) || (!fits && !best_fits && image.size > best->size))
        best = &image;
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::nullopt;
    bool ok = gdk_pixbuf_loader_write(loader, best->png.data(), best->png.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* loaded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!loaded) {
      g_object_unref(loader);
      return std::nullopt;
    }
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(loaded, width, height, GDK_INTERP_HYPER);
    g_object_unref(loader);
    if (!scaled) return std::nullopt;
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(scaled) ? scaled : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
    if (rgba != scaled) g_object_unref(scaled);
    default_pixbuf_.reset(rgba);

    Icon icon;
    icon.width = gdk_pixbuf_get_width(rgba);
    icon.height = gdk_pixbuf_get_height(rgba);
    int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    icon.rgba.resize(static_cast<std::size_t>(icon.width) * icon.height * 4);
    for (int y = 0; y < icon.height; ++y)
      std::copy_n(pixels + static_cast<std::ptrdiff_t>(y) * stride, icon.width * 4,
                  icon.rgba.begin() + static_cast<std::ptrdiff_t>(y) * icon.width * 4);
    return icon;
  }

  static GdkPixbuf* pixbuf_from(const Icon& icon) {
    auto* copy = new std::vector<std::uint8_t>(icon.rgba);
    return gdk_pixbuf_new_from_data(copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                    icon.width * 4,
                                    [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                    copy);
  }

  // ---- start-up
  // The views never composite (hardware acceleration policy NEVER), so nothing in this process
  // draws with GL. Yet two probes would load the GL stack before the first load can start (Mesa
  // and, with software rendering, LLVM: about 150 ms on a machine without a GPU): GTK choosing
  // GL-capable visuals when it opens the display (GTK keeps its choice on the X root window, so
  // only the first GTK program of an X session pays it), and WebKit checking, when its first
  // settings object is made, whether it could composite with GL. Neither library has an API to
  // skip its probe; these variables are their own switches, read once. They are set whatever the
  // user's environment holds, so that it does not decide how the window is drawn, and only while
  // GTK and WebKit read them: init() puts the environment back right after, so the web and
  // network processes and every program started from here (the browser that xdg-open starts
  // among them) see the user's own. Both changes happen before any thread of ours or WebKit's
  // runs; the only others then are GLib's workers, which read the environment when they start
  // (setenv is not safe beside a getenv on another thread).
  // The picture is the same: the web process paints the page into shared memory either way.
  // WebKit still opens an EGL display later, for the device it hands the web process; that runs
  // while the web process is starting. Should a later WebKit read its variable later, the probe
  // simply comes back.
  void skip_gl_probes() {
    override_environment("GDK_GL", "disable");
    override_environment("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  }

  void override_environment(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_environment_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    g_setenv(name, value, TRUE);
  }

  void restore_environment() {
    for (const auto& [name, value] : saved_environment_) {
      if (value) g_setenv(name.c_str(), value->c_str(), TRUE);
      else g_unsetenv(name.c_str());
    }
    saved_environment_.clear();
  }

  // WebKit asks the session bus for the accessibility bus address, synchronously, while it starts
  // the web process for the first load; when the bus is not running yet, that call waits for the
  // bus to be started. Asking now, without waiting for the answer, lets the bus start while GTK
  // and the view are set up, so WebKit's own question finds it running. WebKit still makes that
  // question and uses its answer: nothing about what the web process connects to changes. Where
  // the address comes from the environment WebKit does not ask, and neither do we.
  static void start_accessibility_bus() {
    if (std::getenv("WEBKIT_A11Y_BUS_ADDRESS") || std::getenv("AT_SPI_BUS_ADDRESS")) return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    // The call must expect a reply (it gets a callback that drops it): the bus daemon does not
    // start a service for a message flagged as needing none.
    g_dbus_connection_call(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           +[](GObject* source, GAsyncResult* result, gpointer) {
                             GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                             if (reply) g_variant_unref(reply);
                           },
                           nullptr);
    g_object_unref(bus);
  }

  // ---- tray
  static bool status_notifier_host_present() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
        nullptr, nullptr);
    gboolean has = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    g_object_unref(bus);
    return has;
  }

  GtkWidget* build_menu(const Menu& menu) {
    GtkWidget* widget = gtk_menu_new();
    for (const MenuItem& item : menu.items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      g_object_set_data_full(G_OBJECT(entry), "pellix-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer d) {
                         auto* app = static_cast<GtkApp*>(d);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "pellix-id"));
                         if (app->tray_.on_menu) app->tray_.on_menu(app->handle_, id ? id : "");
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
    }
    gtk_widget_show_all(widget);
    return widget;
  }

  void tray_icon_event(const TrayEvent& event) {
    if (tray_.on_icon) tray_.on_icon(handle_, event);
  }

  static gboolean on_status_button(GtkStatusIcon*, GdkEventButton* ev, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    TrayEvent event;
    event.button = ev->button == 1 ? MouseButton::Left : ev->button == 3 ? MouseButton::Right : MouseButton::Middle;
    if (ev->type == GDK_2BUTTON_PRESS) {
      event.kind = TrayEventKind::DoubleClick;
    } else if (ev->type == GDK_BUTTON_PRESS || ev->type == GDK_BUTTON_RELEASE) {
      event.kind = TrayEventKind::Click;
      event.button_state = ev->type == GDK_BUTTON_PRESS ? MouseButtonState::Down : MouseButtonState::Up;
    } else {
      return FALSE;
    }
    self->tray_icon_event(event);
    // The menu opens when the right button is released over the icon, or the left one when so
    // configured.
    bool release = ev->type == GDK_BUTTON_RELEASE;
    bool opens = release && (ev->button == 3 || (ev->button == 1 && self->tray_.menu_on_left_click));
    if (opens && self->tray_menu_) gtk_menu_popup_at_pointer(GTK_MENU(self->tray_menu_), reinterpret_cast<GdkEvent*>(ev));
    return TRUE;
  }

  StateRegistry states_;
  SetupHook setup_;
  std::vector<WindowEventHook> window_hooks_;
  InvokeHandler invoke_;
  Context context_;
  platform::AppPaths paths_;
  AppHandle handle_;
  RunEventHook run_hook_ = nullptr;
  GPtr<WebKitWebContext> web_context_;
  GPtr<GdkPixbuf> default_pixbuf_;
  std::optional<Icon> default_icon_;
  std::vector<std::shared_ptr<GtkWindowCore>> windows_;
  bool automation_ = false;
  bool exiting_ = false;
  int exit_code_ = 0;
  std::int64_t next_listener_id_ = 0;
  TrayConfig tray_;
  GtkWidget* tray_menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkStatusIcon* status_icon_ = nullptr;
  fs::path tray_icon_dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_environment_;
};

AppHandle GtkWindowCore::app() { return app_->handle(); }

Status GtkApp::create_tray(TrayConfig config) {
  if (indicator_ || status_icon_) return fail("a tray icon already exists");
  if (config.icon.width <= 0 || config.icon.height <= 0 ||
      config.icon.rgba.size() != static_cast<std::size_t>(config.icon.width) * config.icon.height * 4)
    return fail("invalid tray icon image");
  tray_ = std::move(config);
  if (tray_.menu) tray_menu_ = build_menu(*tray_.menu);
  GPtr<GdkPixbuf> pixbuf(pixbuf_from(tray_.icon));

  if (status_notifier_host_present()) {
    // A StatusNotifier host shows the icon from a file in an icon theme folder of our own.
    std::string pattern = (fs::temp_directory_path() / "pellix-tray-XXXXXX").string();
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
      pattern = (fs::path(runtime) / "pellix-tray-XXXXXX").string();
    if (!g_mkdtemp(pattern.data())) return fail("cannot create the tray icon folder");
    tray_icon_dir_ = pattern;
    fs::path file = tray_icon_dir_ / "pellix-tray.png";
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error, nullptr)) {
      std::string message = error ? error->message : "cannot write the tray icon";
      if (error) g_error_free(error);
      return fail(message);
    }
    indicator_ = app_indicator_new_with_path(context_.identity.package_name.c_str(), "pellix-tray",
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray_icon_dir_.c_str());
    app_indicator_set_title(indicator_, tray_.tooltip.c_str());
    if (tray_menu_) app_indicator_set_menu(indicator_, GTK_MENU(tray_menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  status_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf.get());
  gtk_status_icon_set_tooltip_text(status_icon_, tray_.tooltip.c_str());
  gtk_status_icon_set_visible(status_icon_, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(status_icon_, "button-press-event", G_CALLBACK(&GtkApp::on_status_button), this);
  g_signal_connect(status_icon_, "button-release-event", G_CALLBACK(&GtkApp::on_status_button), this);
  return {};
}

}  // namespace

void Builder::fatal_duplicate_state(const char* type) {
  std::fprintf(stderr, "state for type '%s' is already being managed\n", type);
  std::fflush(stderr);
  std::_Exit(101);
}

Result<std::unique_ptr<App>> Builder::build(Context context) {
  auto app = std::make_shared<GtkApp>(std::move(states_), setup_, std::move(window_hooks_), invoke_,
                                      std::move(context));
  if (Status s = app->init(); !s) return std::unexpected(s.error());
  // The App interface owns the shared object; handles given to hooks share it.
  struct Owner final : App {
    explicit Owner(std::shared_ptr<GtkApp> a) : app(std::move(a)) {}
    int run(RunEventHook hook) override { return app->run(hook); }
    std::shared_ptr<GtkApp> app;
  };
  return std::unique_ptr<App>(std::make_unique<Owner>(std::move(app)));
}

}  // namespace pellix::webview
