#pragma once
// The page's session token, the account service address and the checkout pages: bodies of the
// commands get_session, set_session, clear_session, get_api_base_url and open_checkout. Each
// takes typed arguments and answers a value or the error text for the page; the router only
// decodes arguments and turns the answers into JSON. All run on the main thread.
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_paths.h"
#include "platform/result.h"
#include "session/messages.h"
#include "settings.h"

namespace pellix::session {

// The stored token (session.bin, migrated from the legacy folder when needed), or nullopt when
// there is none, it does not unprotect, or it is not UTF-8. Never fails; the Result is for the
// router's uniform handling.
Result<std::optional<std::string>> get_session(const platform::AppPaths& paths);

// Stores `token` exactly as given (never trimmed). 1 to 8,192 UTF-8 bytes, else
// "登录状态格式无效。" and nothing is written; store errors are passed on.
Status set_session(const platform::AppPaths& paths, std::string_view token);

// Deletes session.bin from the application data folder and from the legacy folder.
Status clear_session(const platform::AppPaths& paths);

// KELO_API_BASE_URL (when set and UTF-8, even empty), else `apiBaseUrl` of the resource
// app-config.json (when it is a JSON object whose key holds a text), else the built-in default;
// every trailing "/" removed, nothing else changed. Read afresh at every call; never fails.
Result<std::string> get_api_base_url(const platform::AppPaths& paths, const Settings& settings = Settings{});

// Opens `url` in the user's browser when it parses as a WHATWG URL with scheme "https" and a
// host equal to one of `allowed_checkout_hosts` (else "支付地址不是有效的安全收银台地址。").
// What is opened is the parsed, normalised address. An opener that cannot be started gives
// "无法打开支付页面。"; the browser is not waited for.
Status open_checkout(const Settings& settings, std::string_view url);

}  // namespace pellix::session
