// Windows and their views.
//
// WebKitGTK has no `app-region: drag`: the init script reports a primary-button press on a drag
// region and the window starts a move with the real button event recorded here.
#include "platform/webview/window_gtk.h"

#include "platform/webview/app_gtk.h"
#include "platform/webview/asset_scheme.h"
#include "platform/webview/channel_gtk.h"

namespace pellix::webview::gtk {
namespace {

constexpr const char* kDragHandler = "pellix_drag";

const Status kGone = fail("window not found");

// The window shows the application's own page only, and opens no other.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    if (!uri || !page_file_key(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

Result<std::shared_ptr<GtkWindowCore>> GtkWindowCore::create(GtkApp& app, const WindowConfig& config) {
  std::shared_ptr<GtkWindowCore> window(new GtkWindowCore(app, config));
  if (Status built = window->build_view(); !built) return fail(built.error());
  window->build_window();
  return window;
}

GtkWindowCore::~GtkWindowCore() {
  if (last_press_) gdk_event_free(last_press_);
}

Status GtkWindowCore::build_view() {
  WebKitUserContentManager* contents = webkit_user_content_manager_new();
  if (Status attached = attach_command_channel(contents, *this); !attached) {
    g_object_unref(contents);
    return attached;
  }
  if (config_.drag_regions) {
    g_signal_connect(contents, "script-message-received::pellix_drag", G_CALLBACK(&on_drag_message), this);
    webkit_user_content_manager_register_script_message_handler(contents, kDragHandler);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (config_.user_agent) webkit_settings_set_user_agent(settings, config_.user_agent->c_str());

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(), "user-content-manager",
                                       contents, "settings", settings, "is-controlled-by-automation",
                                       app_.automation() ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(contents);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&on_button_press), this);
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) { webkit_web_view_reload(v); }),
      nullptr);
  // An automation session ends by closing its view; then the application ends too.
  if (app_.automation())
    g_signal_connect(view_, "close",
                     G_CALLBACK(+[](WebKitWebView*, gpointer app) { static_cast<GtkApp*>(app)->exit(0); }), &app_);
  return {};
}

void GtkWindowCore::build_window() {
  const WindowConfig& wc = config_;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, wc.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(wc.width), static_cast<int>(wc.height));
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
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, static_cast<GdkWindowHints>(mask));
  }
  gtk_window_set_resizable(window_, wc.resizable);
  gtk_window_set_decorated(window_, wc.decorations);
  gtk_window_set_skip_taskbar_hint(window_, wc.skip_taskbar);
  gtk_window_set_keep_above(window_, wc.always_on_top);
  gtk_window_set_keep_below(window_, wc.always_on_bottom);
  gtk_window_set_deletable(window_, wc.closable);
  if (wc.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (wc.x && wc.y) gtk_window_move(window_, static_cast<int>(*wc.x), static_cast<int>(*wc.y));
  if (GdkPixbuf* icon = app_.default_pixbuf()) gtk_window_set_icon(window_, icon);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&on_focus_in), this);

  webkit_web_view_load_uri(view_, page_url(wc.url).c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (wc.maximized) gtk_window_maximize(window_);
  if (wc.fullscreen) gtk_window_fullscreen(window_);
  if (wc.visible) {
    gtk_widget_show(GTK_WIDGET(window_));
    if (wc.focus) gtk_window_present(window_);
  }
}

void GtkWindowCore::destroy() {
  if (!window_) return;
  GtkWidget* widget = GTK_WIDGET(window_);
  window_ = nullptr;
  view_ = nullptr;
  gtk_widget_destroy(widget);
}

Status GtkWindowCore::hide() {
  if (!window_) return kGone;
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

Status GtkWindowCore::show() {
  if (!window_) return kGone;
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

Status GtkWindowCore::minimize() {
  if (!window_) return kGone;
  gtk_window_iconify(window_);
  return {};
}

Status GtkWindowCore::unminimize() {
  if (!window_) return kGone;
  gtk_window_deiconify(window_);
  return {};
}

Status GtkWindowCore::set_focus() {
  if (!window_) return kGone;
  gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
  return {};
}

Result<WindowFacts> GtkWindowCore::facts() {
  if (!window_) return fail(kGone.error());
  WindowFacts f;
  const char* title = gtk_window_get_title(window_);
  f.title = title ? title : "";
  gtk_window_get_size(window_, &f.width, &f.height);
  f.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  f.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  f.decorated = gtk_window_get_decorated(window_);
  f.resizable = gtk_window_get_resizable(window_);
  f.focused = gtk_window_is_active(window_);
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
  f.minimized = surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED);
  f.maximized = gtk_window_is_maximized(window_);
  f.skip_taskbar = gtk_window_get_skip_taskbar_hint(window_);
  return f;
}

AppHandle GtkWindowCore::app() { return app_.handle(); }

gboolean GtkWindowCore::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<GtkWindowCore*>(self);
  WindowEvent event(WindowEventKind::CloseRequested);
  window->app_.window_event(*window, event);
  if (event.close_prevented()) return TRUE;
  window->window_ = nullptr;
  window->view_ = nullptr;
  return FALSE;  // GTK destroys it
}

gboolean GtkWindowCore::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<GtkWindowCore*>(self);
  window->app_.window_event(*window, WindowEvent(WindowEventKind::Focused));
  return FALSE;
}

gboolean GtkWindowCore::on_button_press(GtkWidget*, GdkEventButton* ev, gpointer self) {
  auto* window = static_cast<GtkWindowCore*>(self);
  if (ev->type == GDK_BUTTON_PRESS && ev->button == 1) {
    if (window->last_press_) gdk_event_free(window->last_press_);
    window->last_press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(ev));
  }
  return FALSE;
}

void GtkWindowCore::on_drag_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
  auto* window = static_cast<GtkWindowCore*>(self);
  if (!window->window_ || !window->last_press_) return;
  // The page's report arrives after the press; a move that starts after the release would
  // stick to the pointer.
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window->window_));
  if (!surface) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
  GdkModifierType mask{};
  gdk_window_get_device_position(surface, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) return;
  GdkEventButton* press = &window->last_press_->button;
  gtk_window_begin_move_drag(window->window_, static_cast<int>(press->button), static_cast<int>(press->x_root),
                             static_cast<int>(press->y_root), press->time);
}

}  // namespace pellix::webview::gtk
