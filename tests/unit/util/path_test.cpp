/*
 * Table tests for the path helpers CleanPath, JoinPath, DirName and BaseName, and for EnvOr. The
 * expected values show the rules. CleanPath drops repeated slashes, "." elements and trailing
 * slashes, and lets ".." remove the element before it; ".." stops at the root of an absolute path
 * but is kept at the front of a relative one, and an empty path becomes ".". JoinPath cleans the
 * joined result and leaves out an empty part. DirName and BaseName ignore trailing slashes. Each
 * loop names its input with SCOPED_TRACE so a failure shows which case broke.
 */
#include "util/path.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace portvane::util {
namespace {

// Input and expected output, shared by the CleanPath, DirName and BaseName tables.
struct Case {
  const char* input;
  const char* want;
};

TEST(PathTest, CleanPath) {
  const Case kCases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/etc/realm/", "/etc/realm"},
      {"/etc//realm///config.toml", "/etc/realm/config.toml"},
      {"/etc/./realm/.", "/etc/realm"},
      {"/etc/realm/../systemd", "/etc/systemd"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"../../a/b/..", "../../a"},
      {"./a/", "a"},
      {"a/b/../../../c", "../c"},
      {"abc", "abc"},
      {"...", "..."},
      {"a/.b/..c", "a/.b/..c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(CleanPath(c.input), c.want);
  }
}

TEST(PathTest, JoinPath) {
  struct JoinCase {
    const char* dir;
    const char* name;
    const char* want;
  };
  const JoinCase kCases[] = {
      {"/etc/realm", "portvane.json", "/etc/realm/portvane.json"},
      {"/srv/realm/", "portvane.json", "/srv/realm/portvane.json"},
      {"/usr/local/bin", "realm", "/usr/local/bin/realm"},
      {"bin", "realm", "bin/realm"},
      {"./bin/", "realm", "bin/realm"},
      {"/a/b/..", "c", "/a/c"},
      {"/", "realm", "/realm"},
      {"..", "realm", "../realm"},
      // An empty part is left out; an empty directory is not "/".
      {"", "realm", "realm"},
      {"/etc", "", "/etc"},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    // The trace shows both parts, because an empty dir or name would otherwise be invisible.
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want);
  }
}

TEST(PathTest, DirName) {
  const Case kCases[] = {
      {"/etc/realm/portvane.json", "/etc/realm"},
      {"/etc/realm/", "/etc/realm"},
      {"/realm", "/"},
      {"/", "/"},
      {"portvane.json", "."},
      {"", "."},
      {"a//b", "a"},
      {"./x", "."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(DirName(c.input), c.want);
  }
}

TEST(PathTest, BaseName) {
  const Case kCases[] = {
      {"/usr/local/bin/portvane", "portvane"},
      {"./portvane", "portvane"},
      {"portvane", "portvane"},
      {"a/b//", "b"},
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"/a", "a"},
      {"..", ".."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(BaseName(c.input), c.want);
  }
}

// EnvOr returns the fallback when the variable is unset or empty, and otherwise the value as it
// is, trailing slash included.
TEST(PathTest, EnvOrTreatsEmptyAsUnset) {
  const char* kName = "PORTVANE_UTIL_PATH_TEST_VAR";
  ::unsetenv(kName);
  EXPECT_EQ(EnvOr(kName, "/etc/realm"), "/etc/realm");
  ::setenv(kName, "", 1);
  EXPECT_EQ(EnvOr(kName, "/etc/realm"), "/etc/realm");
  ::setenv(kName, "/srv/realm/", 1);
  EXPECT_EQ(EnvOr(kName, "/etc/realm"), "/srv/realm/");
  ::unsetenv(kName);
}

}  // namespace
}  // namespace portvane::util
