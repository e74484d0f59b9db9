#pragma once
// Serves the page's files to the views of a web context (internal to platform/webview).
#include <webkit2/webkit2.h>

#include "platform/webview/types.h"

namespace pellix::webview::gtk {

// Registers the page scheme on the web context; requests are answered from the context's
// embedded assets, which must outlive the web context.
void register_page_scheme(WebKitWebContext* web_context, const Context& context);

}  // namespace pellix::webview::gtk
