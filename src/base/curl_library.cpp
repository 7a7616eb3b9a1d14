#include "base/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace torvel::base {

namespace {

template <class F>
void resolve(void* lib, const char* name, F& slot) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) throw Error(std::string("libcurl lacks ") + name);
  slot = reinterpret_cast<F>(sym);
}

CurlLibrary load() {
  // Lazy binding: most of libcurl's dependencies' functions (LDAP, SSH, Kerberos) are never called,
  // and binding them all up front costs more than the request itself on loopback.
  void* lib = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    throw Error("failed to load libcurl: " + std::string(why != nullptr ? why : "unknown error"));
  }
  CurlLibrary api{};
  resolve(lib, "curl_global_init", api.global_init);
  resolve(lib, "curl_easy_init", api.easy_init);
  resolve(lib, "curl_easy_setopt", api.easy_setopt);
  resolve(lib, "curl_easy_perform", api.easy_perform);
  resolve(lib, "curl_easy_getinfo", api.easy_getinfo);
  resolve(lib, "curl_easy_reset", api.easy_reset);
  resolve(lib, "curl_easy_cleanup", api.easy_cleanup);
  resolve(lib, "curl_easy_strerror", api.easy_strerror);
  resolve(lib, "curl_slist_append", api.slist_append);
  resolve(lib, "curl_slist_free_all", api.slist_free_all);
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
