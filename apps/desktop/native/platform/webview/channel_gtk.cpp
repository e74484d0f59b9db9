// Traps this code works around:
// - A JSC context created before the first load stalls the page: the one used to build reply
//   values is created lazily, on the first reply.
// - Object key order is not kept through JSCValue accessors: messages are converted to JSON text
//   with jsc_value_to_json and parsed as a whole.
#include "platform/webview/channel_gtk.h"

#include <atomic>

#include "platform/webview/app_gtk.h"
#include "platform/webview/channel.h"
#include "platform/webview/gtk_support.h"
#include "platform/webview/init_script.h"
#include "platform/webview/window_gtk.h"

namespace pellix::webview::gtk {
namespace {

constexpr const char* kHandler = "pellix";

JSCContext* reply_context() {
  static JSCContext* context = nullptr;  // main thread only
  if (!context) context = jsc_context_new();
  return context;
}

// A request's answer channel into one page's pending promise. Answers may come from any thread;
// WebKit is only touched on the main thread.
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

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<GtkWindowCore*>(data);
  auto answer = std::make_shared<WebKitReply>(reply);
  char* text = jsc_value_to_json(message, 0);
  std::optional<Request> request = text ? parse_request(text) : std::nullopt;
  g_free(text);
  if (!request) {
    answer->reject(kInvalidRequest);
    return TRUE;
  }
  auto self = window->weak_from_this().lock();
  Invoke invoke(std::move(request->command), std::move(request->args), window->owner().handle(),
                self ? Window(self) : Window(), answer);
  window->owner().request(*window, invoke);
  return TRUE;
}

void on_event_delivered(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (error) g_error_free(error);
  if (value) g_object_unref(value);
}

}  // namespace

Status attach_command_channel(WebKitUserContentManager* contents, GtkWindowCore& window) {
  WebKitUserScript* script = webkit_user_script_new(kInitScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(contents, script);
  webkit_user_script_unref(script);
  g_signal_connect(contents, "script-message-with-reply-received::pellix", G_CALLBACK(&on_message), &window);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(contents, kHandler, nullptr))
    return fail("cannot register the command channel");
  return {};
}

// The payload travels as an argument, never spliced into the script's text.
void send_event(WebKitWebView* view, std::string_view event, const std::string& payload_json) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "event", "s", std::string(event).c_str());
  g_variant_dict_insert(&args, "payload", "s", payload_json.c_str());
  webkit_web_view_call_async_javascript_function(
      view, "const i = window.__PELLIX_INTERNALS__; return i ? i.__dispatch(event, JSON.parse(payload)) : 0;", -1,
      g_variant_dict_end(&args), nullptr, nullptr, nullptr, &on_event_delivered, nullptr);
}

}  // namespace pellix::webview::gtk
