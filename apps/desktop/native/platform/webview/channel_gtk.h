#pragma once
// The command channel between a page and the application, over WebKit's script messages
// (internal to platform/webview).
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "platform/result.h"

namespace pellix::webview::gtk {

class GtkWindowCore;

// Gives the pages of a view's content manager the channel object (the init script) and sends
// their requests to the window's application, which answers each through the page's promise.
Status attach_command_channel(WebKitUserContentManager* contents, GtkWindowCore& window);

// Delivers an event to the page of a view; `payload_json` is the payload as JSON text. Whether
// the page received it is not reported.
void send_event(WebKitWebView* view, std::string_view event, const std::string& payload_json);

}  // namespace pellix::webview::gtk
