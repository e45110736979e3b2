// Loading libcurl and libarchive at run time: a library that is missing or
// lacks a function fails with one message naming it, and the real ones give
// working functions.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "realm/archive_api.h"
#include "realm/curl_api.h"

namespace portvane::realm {
namespace {

// The loading error of `load(soname)`, or "" when it loaded.
using Load = std::function<std::string(const char* soname)>;

std::string curlLoadError(const char* soname) {
  auto api = loadCurlApi(soname);
  return api ? "" : api.error().text();
}

std::string archiveLoadError(const char* soname) {
  auto api = loadArchiveApi(soname);
  return api ? "" : api.error().text();
}

TEST(LibraryApiTest, FailuresNameTheLibraryAndTheCause) {
  struct Case {
    const char* label;
    Load load;
    const char* soname;
    const char* want_prefix;
    const char* want_cause;  // part of dlerror's text
  };
  const Case kCases[] = {
      {"curl: missing library", curlLoadError, "libportvane-absent.so.0",
       "加载 libportvane-absent.so.0 失败：", "libportvane-absent.so.0: cannot open shared object"},
      {"curl: library without the functions", curlLoadError, "libm.so.6", "加载 libm.so.6 失败：",
       "undefined symbol: curl_global_init"},
      {"archive: missing library", archiveLoadError, "libportvane-absent.so.0",
       "加载 libportvane-absent.so.0 失败：", "libportvane-absent.so.0: cannot open shared object"},
      {"archive: library without the functions", archiveLoadError, "libm.so.6",
       "加载 libm.so.6 失败：", "undefined symbol: archive_read_new"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string got = c.load(c.soname);
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << got;
    EXPECT_NE(got.find(c.want_cause), std::string::npos) << got;
  }
}

TEST(LibraryApiTest, RealLibrariesGiveWorkingFunctions) {
  auto curl = curlApi();
  ASSERT_TRUE(curl.has_value()) << curl.error().text();
  EXPECT_STREQ((*curl)->easy_strerror(CURLE_OK), "No error");
  auto again = curlApi();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *curl);  // loaded and initialised once

  auto archive = archiveApi();
  ASSERT_TRUE(archive.has_value()) << archive.error().text();
  struct archive* reader = (*archive)->read_new();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ((*archive)->read_support_filter_gzip(reader), ARCHIVE_OK);
  EXPECT_EQ((*archive)->read_free(reader), ARCHIVE_OK);
}

}  // namespace
}  // namespace portvane::realm
