// libcurl, loaded at the first download: the functions the download calls.
#pragma once

#include <curl/curl.h>

#include "util/error.h"

namespace portvane::realm {

inline constexpr char kCurlSoname[] = "libcurl.so.4";

// Every libcurl function the download calls, as X(name) for curl_<name>:
// the one list from which the table and its loading are made.
// clang-format off
#define PORTVANE_CURL_FUNCTIONS(X)                                                \
  X(global_init)                                                                  \
  X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_pause)       \
  X(easy_strerror)                                                                \
  X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle)       \
  X(multi_perform) X(multi_poll) X(multi_info_read) X(multi_strerror)
// clang-format on

// The functions, typed by <curl/curl.h>'s own prototypes: easy_init is
// curl_easy_init.
struct CurlApi {
#define PORTVANE_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  PORTVANE_CURL_FUNCTIONS(PORTVANE_CURL_MEMBER)
#undef PORTVANE_CURL_MEMBER
};

// Opens `soname` and resolves every function; fails with
// "加载 <soname> 失败：<dlerror>".
util::Result<CurlApi> loadCurlApi(const char* soname);

// libcurl.so.4, loaded and globally initialised at the first call; later
// calls return the same table. Not thread-safe (the tool downloads from one
// thread). A failure is returned again at every call.
util::Result<const CurlApi*> curlApi();

}  // namespace portvane::realm
