#pragma once
// The command channel from a page, apart from the webview that carries it: what a message must
// hold, and where each request goes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/webview/app.h"

namespace pellix::webview {

struct Request {
  std::string command;
  Json args;  // the page's argument object; an empty object when the message has none
};

// A message as the page's channel object posts it, in JSON text: an object with a string "cmd"
// and, optionally, "args". Anything else is no request.
std::optional<Request> parse_request(std::string_view json_text);

// The framework's answer to a message that is no request.
inline constexpr const char* kInvalidRequest = "invalid command message";

// Routes one request from a page of the window `window_label` and sees that it is answered: a
// framework command ("plugin:…") runs only when a permission set of the window grants it, and is
// answered as unavailable when this platform has no row for it; every other name goes to the
// program's handler, and a name the handler does not take gets the framework's not-found error.
void handle_request(const std::vector<Capability>& capabilities, InvokeHandler program, std::string_view window_label,
                    Invoke& invoke);

}  // namespace pellix::webview
