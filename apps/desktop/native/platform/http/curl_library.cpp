#include "platform/http/curl_library.h"

#include <dlfcn.h>

#ifndef PELLIX_CURL_LIBRARY
#error "PELLIX_CURL_LIBRARY names the libcurl shared library to load (its soname)"
#endif

namespace pellix::platform::http::detail {
namespace {

struct Loaded {
  CurlLibrary library{};
  bool ok = false;
  std::string error;
};

template <class F>
bool resolve(void* handle, const char* name, F& slot, std::string& error) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    error = std::string(PELLIX_CURL_LIBRARY) + " lacks " + name;
    return false;
  }
  slot = reinterpret_cast<F>(symbol);
  return true;
}

Loaded load() {
  Loaded loaded;
  // Never closed: handles and the global set-up live as long as the process.
  void* handle = dlopen(PELLIX_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    loaded.error = why != nullptr ? why : PELLIX_CURL_LIBRARY;
    return loaded;
  }
  CurlLibrary& l = loaded.library;
  std::string& e = loaded.error;
  const bool all = resolve(handle, "curl_global_init", l.global_init, e) &&
                   resolve(handle, "curl_easy_init", l.easy_init, e) &&
                   resolve(handle, "curl_easy_cleanup", l.easy_cleanup, e) &&
                   resolve(handle, "curl_easy_setopt", l.easy_setopt, e) &&
                   resolve(handle, "curl_easy_getinfo", l.easy_getinfo, e) &&
                   resolve(handle, "curl_easy_strerror", l.easy_strerror, e) &&
                   resolve(handle, "curl_multi_init", l.multi_init, e) &&
                   resolve(handle, "curl_multi_cleanup", l.multi_cleanup, e) &&
                   resolve(handle, "curl_multi_add_handle", l.multi_add_handle, e) &&
                   resolve(handle, "curl_multi_remove_handle", l.multi_remove_handle, e) &&
                   resolve(handle, "curl_multi_perform", l.multi_perform, e) &&
                   resolve(handle, "curl_multi_poll", l.multi_poll, e) &&
                   resolve(handle, "curl_multi_info_read", l.multi_info_read, e) &&
                   resolve(handle, "curl_multi_strerror", l.multi_strerror, e) &&
                   resolve(handle, "curl_slist_append", l.slist_append, e) &&
                   resolve(handle, "curl_slist_free_all", l.slist_free_all, e) &&
                   resolve(handle, "curl_url", l.url, e) && resolve(handle, "curl_url_cleanup", l.url_cleanup, e) &&
                   resolve(handle, "curl_url_set", l.url_set, e) && resolve(handle, "curl_url_get", l.url_get, e) &&
                   resolve(handle, "curl_url_strerror", l.url_strerror, e) && resolve(handle, "curl_free", l.free, e);
  if (!all) return loaded;
  if (l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    loaded.error = "libcurl's global set-up failed";
    return loaded;
  }
  loaded.ok = true;
  return loaded;
}

}  // namespace

const CurlLibrary* load_curl(std::string& error) {
  static const Loaded loaded = load();  // run once, by the first caller; the others wait
  if (!loaded.ok) {
    error = loaded.error;
    return nullptr;
  }
  return &loaded.library;
}

}  // namespace pellix::platform::http::detail
