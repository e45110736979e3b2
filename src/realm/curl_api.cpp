// libcurl, loaded at the first download.
#include "realm/curl_api.h"

#include <optional>
#include <string>

#include "realm/library_api.h"

namespace portvane::realm {

util::Result<CurlApi> loadCurlApi(const char* soname) {
  LibraryLoader loader(soname);
  CurlApi api;
#define PORTVANE_CURL_RESOLVE(name) loader.Resolve(api.name, "curl_" #name);
  PORTVANE_CURL_FUNCTIONS(PORTVANE_CURL_RESOLVE)
#undef PORTVANE_CURL_RESOLVE
  if (auto loaded = loader.Finish(); !loaded) return util::Fail(loaded.error());
  return api;
}

util::Result<const CurlApi*> curlApi() {
  static std::optional<util::Result<CurlApi>> loaded;
  if (!loaded) {
    loaded = loadCurlApi(kCurlSoname);
    // curl_easy_init would initialise libcurl by itself, but not in a
    // thread-safe way; doing it once here, before any handle, is the
    // documented order.
    if (*loaded) {
      if (CURLcode code = (*loaded)->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        loaded = util::Fail(std::string("curl: global initialisation failed: ") +
                            (*loaded)->easy_strerror(code));
      }
    }
  }
  if (!*loaded) return util::Fail(loaded->error());
  return &**loaded;
}

}  // namespace portvane::realm
