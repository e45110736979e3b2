// The release asset table: exact family names, order of trial, and the
// refusal of anything else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/arch.h"

namespace portvane::util {
namespace {

TEST(RealmAssetCandidatesTest, ListsAssetsInOrderOfTrial) {
  struct Case {
    const char* arch;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"amd64",
       {"realm-x86_64-unknown-linux-gnu.tar.gz", "realm-x86_64-unknown-linux-musl.tar.gz"}},
      {"arm64",
       {"realm-aarch64-unknown-linux-gnu.tar.gz", "realm-aarch64-unknown-linux-musl.tar.gz"}},
      {"armv7",
       {"realm-armv7-unknown-linux-gnueabihf.tar.gz", "realm-arm-unknown-linux-gnueabihf.tar.gz",
        "realm-armv7-unknown-linux-musleabihf.tar.gz",
        "realm-arm-unknown-linux-musleabihf.tar.gz"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arch);
    auto got = RealmAssetCandidates(c.arch);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RealmAssetCandidatesTest, RefusesOtherNames) {
  // The key is compared exactly: other spellings of the same families, case
  // variants and padded names are all unknown.
  const char* kNames[] = {"x86_64", "AMD64", "amd64 ",  "aarch64", "arm",
                          "armv6",  "386",   "riscv64", ""};
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    auto got = RealmAssetCandidates(name);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), std::string("不支持的 CPU 架构：") + name);
  }
}

TEST(RealmAssetCandidatesTest, BuildArchHasAssets) {
  // This test suite only runs on the families that realm publishes builds
  // for; the compiled-in name must be one the table knows.
  auto got = RealmAssetCandidates(BuildArch());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_FALSE(got->empty());
}

}  // namespace
}  // namespace portvane::util
