#pragma once
// libcurl, loaded on first use. The console modes that the coding agents start on every hook never
// make an HTTP call, and libcurl with its dependencies would triple their start-up cost.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace torvel::base {

struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  void (*easy_reset)(CURL* handle);
  void (*easy_cleanup)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

// Loads the library and initialises it once; throws base::Error when it cannot be loaded.
const CurlLibrary& curl_library();

}  // namespace torvel::base
