// The application: start-up, the event loop, events to the pages, and the orderly exit.
//
// Local-storage writes of the last moments are lost on a plain quit of the main loop: exit
// destroys the views, does one website-data fetch round trip, and only then quits.
#include "platform/webview/app_gtk.h"

#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "platform/files/files.h"
#include "platform/webview/asset_scheme_gtk.h"
#include "platform/webview/channel.h"
#include "platform/webview/channel_gtk.h"
#include "platform/webview/environment_gtk.h"
#include "platform/webview/ready.h"

namespace pellix::webview::gtk {
namespace fs = std::filesystem;

namespace {

// The page is small and shows one screen at a time: a process over these marks holds caches
// (decoded images, fonts, the JavaScript heap's garbage, compiled code) it can drop without a
// visible change. After the page has loaded the web process needs about 33 MB of its own memory
// and the network process about 12 MB, so with a 24 MB limit a poll finds the web process over
// the strict mark and the network process over the conservative one, and each releases what it
// can. Every poll measures the process (WebKit reads its memory maps: milliseconds of work), so
// polls are ten seconds apart rather than the one or two seconds that would show the saving
// sooner. No process is ever killed for its size (kill threshold 0).
constexpr unsigned kMemoryLimitMb = 24;
constexpr double kConservativeThreshold = 0.33;
constexpr double kStrictThreshold = 0.5;
constexpr double kPollIntervalSeconds = 10.0;

WebKitMemoryPressureSettings* memory_pressure_settings() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, kMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, kConservativeThreshold);
  webkit_memory_pressure_settings_set_strict_threshold(settings, kStrictThreshold);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  webkit_memory_pressure_settings_set_poll_interval(settings, kPollIntervalSeconds);
  return settings;
}

}  // namespace

GtkApp::GtkApp(StateRegistry states, SetupHook setup, std::vector<WindowEventHook> window_hooks, InvokeHandler invoke,
               Context context)
    : states_(std::move(states)),
      setup_(setup),
      window_hooks_(std::move(window_hooks)),
      invoke_(invoke),
      context_(std::move(context)) {
  paths_.identifier = context_.identity.identifier;
  // The installed layout: <prefix>/bin/<program> and <prefix>/share/<resource folder>.
  fs::path exe = executable_path();
  if (!context_.resource_folder.empty() && exe.is_absolute())
    paths_.resource_dir = exe.parent_path().parent_path() / "share" / context_.resource_folder;
  paths_.development_root = context_.development_root;
}

Status GtkApp::init() {
  start_environment_ = std::make_unique<ScopedEnvironment>();
  set_webkit_start_environment(*start_environment_);
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (!opened) return fail("failed to initialise GTK: cannot open display");
  start_accessibility_bus();
  g_set_application_name(context_.identity.product_name.c_str());
  default_icon_ = load_default_icon(context_.icon_group);
  automation_ = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;

  fs::path data = user_data_dir() / paths_.identifier / "webview";
  fs::path cache = user_cache_dir() / paths_.identifier / "webview";
  // WebKit makes these folders (0755) and its files (the page's storage, 0644) inside them as
  // the page loads, long before the program's own first file: the program's folders are made
  // private first, so that nothing in them is ever open to other users.
  for (const fs::path& folder : {data.parent_path(), cache.parent_path()}) {
    (void)platform::files::make_private_dir(folder);  // not made: WebKit reports its own failure
  }
  GPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  // Both kinds of process release their caches once the page is up: the network process's
  // settings apply to network processes started after the call, the web process's are the
  // context's own.
  WebKitMemoryPressureSettings* pressure = memory_pressure_settings();
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  web_context_.reset(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(),
                                                     "memory-pressure-settings", pressure, nullptr)));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(web_context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(web_context_.get(), context_);
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
    g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
  }
  return {};
}

std::optional<Window> GtkApp::get_window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label && w->view()) return Window(w);
  return std::nullopt;
}

Status GtkApp::emit(std::string_view event, const Json& payload) {
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  for (auto& w : windows_)
    if (WebKitWebView* view = w->view()) send_event(view, event, text);
  return {};
}

void GtkApp::exit(int code) {
  std::weak_ptr<GtkApp> weak = weak_from_this();
  on_main([weak, code] {
    if (auto self = weak.lock()) self->begin_exit(code);
  });
}

Status GtkApp::create_tray(TrayConfig config) {
  if (tray_) return fail("a tray icon already exists");
  auto tray = Tray::create(std::move(config), handle_, context_.identity.package_name);
  if (!tray) return fail(tray.error());
  tray_ = std::move(*tray);
  return {};
}

int GtkApp::run(RunEventHook on_run_event) {
  run_hook_ = on_run_event;
  handle_ = handle();
  open_windows_then_set_up(
      context_.windows, [this](const WindowConfig& config) { return create_window(config); }, setup_, handle_);
  start_environment_.reset();  // no window asked for: nothing more reads it
  deliver({RunEventKind::Ready, {}, std::nullopt});
  // The system's request to end (a session logging out, `kill`, Ctrl+C in a terminal) takes the
  // same way out as an exit request with code 0, so the Exit event still runs its clean-up.
  const auto on_quit_signal = +[](gpointer self) -> gboolean {
    static_cast<GtkApp*>(self)->begin_exit(0);
    return G_SOURCE_CONTINUE;
  };
  const guint term = g_unix_signal_add(SIGTERM, on_quit_signal, this);
  const guint interrupt = g_unix_signal_add(SIGINT, on_quit_signal, this);
  if (!exiting_) gtk_main();
  g_source_remove(term);
  g_source_remove(interrupt);
  deliver({RunEventKind::Exit, {}, std::nullopt});
  tray_.reset();
  return exit_code_;
}

void GtkApp::window_event(GtkWindowCore& window, const WindowEvent& event) {
  auto self = window.weak_from_this().lock();
  if (!self) return;
  Window handle(self);
  for (WindowEventHook hook : window_hooks_) hook(handle, event);
  deliver({RunEventKind::WindowEvent, window.label(), std::nullopt});
}

void GtkApp::request(GtkWindowCore& window, Invoke& invoke) {
  handle_request(context_.capabilities, invoke_, window.label(), invoke);
}

Status GtkApp::create_window(const WindowConfig& config) {
  auto window = GtkWindowCore::create(*this, config);
  // The window's view has requested its page, so its web process runs with the start-up
  // environment; from here on the user's own is what every process started sees.
  start_environment_.reset();
  if (!window) return fail(window.error());
  windows_.push_back(std::move(*window));
  return {};
}

void GtkApp::deliver(const RunEvent& event) {
  if (run_hook_) run_hook_(handle_, event);
}

void GtkApp::begin_exit(int code) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  deliver({RunEventKind::ExitRequested, {}, code});
  // Destroying the views makes the network process commit each origin's local storage; the
  // fetch round trip returns once that has happened.
  for (auto& w : windows_) w->destroy();
  if (gtk_main_level() == 0) return;  // exit requested before the loop started
  webkit_website_data_manager_fetch(webkit_web_context_get_website_data_manager(web_context_.get()),
                                    WEBKIT_WEBSITE_DATA_LOCAL_STORAGE, nullptr, &GtkApp::on_flushed, nullptr);
}

void GtkApp::on_flushed(GObject* manager, GAsyncResult* result, gpointer) {
  GList* list = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, nullptr);
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
  if (gtk_main_level() > 0) gtk_main_quit();
}

// WebKitWebDriver's session drives the one view the application already has.
void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context_.identity.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(app->context_.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     auto* owner = static_cast<GtkApp*>(data);
                     for (auto& w : owner->windows_)
                       if (w->view()) return w->view();
                     return nullptr;
                   }),
                   app);
}

}  // namespace pellix::webview::gtk

namespace pellix::webview {

Result<std::unique_ptr<App>> Builder::build(Context context) {
  auto app =
      std::make_shared<gtk::GtkApp>(std::move(states_), setup_, std::move(window_hooks_), invoke_, std::move(context));
  if (Status s = app->init(); !s) return std::unexpected(s.error());
  // The App interface owns the shared object; handles given to hooks share it.
  struct Owner final : App {
    explicit Owner(std::shared_ptr<gtk::GtkApp> a) : app(std::move(a)) {}
    int run(RunEventHook hook) override { return app->run(hook); }
    std::shared_ptr<gtk::GtkApp> app;
  };
  return std::unique_ptr<App>(std::make_unique<Owner>(std::move(app)));
}

}  // namespace pellix::webview
