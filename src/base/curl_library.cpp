#include "base/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

#include "base/dynamic_library.hpp"

namespace torvel::base {

namespace {

CurlLibrary load() {
  // Lazy binding: most of libcurl's dependencies' functions (LDAP, SSH, Kerberos) are never called,
  // and binding them all up front costs more than the request itself on loopback.
  void* lib = open_library("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL, "libcurl");
  CurlLibrary api{};
  resolve_symbol(lib, "curl_global_init", "libcurl", api.global_init);
  resolve_symbol(lib, "curl_easy_init", "libcurl", api.easy_init);
  resolve_symbol(lib, "curl_easy_setopt", "libcurl", api.easy_setopt);
  resolve_symbol(lib, "curl_easy_perform", "libcurl", api.easy_perform);
  resolve_symbol(lib, "curl_easy_getinfo", "libcurl", api.easy_getinfo);
  resolve_symbol(lib, "curl_easy_reset", "libcurl", api.easy_reset);
  resolve_symbol(lib, "curl_easy_cleanup", "libcurl", api.easy_cleanup);
  resolve_symbol(lib, "curl_easy_strerror", "libcurl", api.easy_strerror);
  resolve_symbol(lib, "curl_slist_append", "libcurl", api.slist_append);
  resolve_symbol(lib, "curl_slist_free_all", "libcurl", api.slist_free_all);
  api.global_init(CURL_GLOBAL_DEFAULT);
  return api;  // the library stays loaded for the life of the process
}

}  // namespace

const CurlLibrary& curl_library() {
  static std::mutex m;
  static std::optional<CurlLibrary> api;
  std::lock_guard lock(m);
  if (!api) api = load();  // a failed load is tried again on the next call
  return *api;
}

}  // namespace torvel::base
