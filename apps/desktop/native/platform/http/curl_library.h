#pragma once
// libcurl, loaded into the process when the first client is created rather than at start-up
// (internal to platform/http).
//
// libcurl brings its TLS library and a dozen others (SSH, LDAP, Kerberos, RTMP, ...) that the
// window never needs: only downloads do. Linking it would map and relocate all of them before
// main. So the program does not link it; its interface is reached through this table of the
// functions the client calls, resolved once from the shared library by name.
#include <curl/curl.h>

#include <string>

namespace pellix::platform::http::detail {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// Loads libcurl and runs its global set-up, once for the process; later calls return the same
// table. nullptr when the library, one of its functions or its set-up is missing, with the
// reason in `error` (the same reason on every call).
const CurlLibrary* load_curl(std::string& error);

}  // namespace pellix::platform::http::detail
