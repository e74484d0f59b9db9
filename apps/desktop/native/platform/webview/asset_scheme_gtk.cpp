#include "platform/webview/asset_scheme_gtk.h"

#include "platform/webview/asset_scheme.h"

namespace pellix::webview::gtk {
namespace {

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const Context*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  Result<PageFile> file = serve_page_file(context->assets, uri ? uri : "");
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, file.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(file->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, file->content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The page's module script and style sheet are requested cross-origin (anonymous mode).
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  if (context->security.content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", context->security.content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_page_scheme(WebKitWebContext* web_context, const Context& context) {
  webkit_web_context_register_uri_scheme(web_context, kPageScheme, &on_request, const_cast<Context*>(&context),
                                         nullptr);
  // A secure context (the page uses the Web Crypto digest) that is still not an HTTPS origin.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context),
                                                        kPageScheme);
}

}  // namespace pellix::webview::gtk
