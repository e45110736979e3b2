// The release asset table: exact family names, order of trial, the refusal of
// anything else, and the family compiled into this build.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "realm/assets.h"

namespace portvane::realm {
namespace {

struct ArchCase {
  const char* arch;
  std::vector<std::string> assets;
};
const ArchCase kArchCases[] = {
    {"amd64", {"realm-x86_64-unknown-linux-gnu.tar.gz", "realm-x86_64-unknown-linux-musl.tar.gz"}},
    {"arm64",
     {"realm-aarch64-unknown-linux-gnu.tar.gz", "realm-aarch64-unknown-linux-musl.tar.gz"}},
    {"armv7",
     {"realm-armv7-unknown-linux-gnueabihf.tar.gz", "realm-arm-unknown-linux-gnueabihf.tar.gz",
      "realm-armv7-unknown-linux-musleabihf.tar.gz", "realm-arm-unknown-linux-musleabihf.tar.gz"}},
};

TEST(RealmAssetCandidatesTest, ListsAssetsInOrderOfTrial) {
  for (const auto& c : kArchCases) {
    SCOPED_TRACE(c.arch);
    auto got = RealmAssetCandidates(c.arch);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.assets);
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

// The processor family compiled into the tool matches the target the build
// was configured for, so a cross-built binary on an ARM relay downloads the
// realm assets of its own instruction set. The build names the expected
// family in PORTVANE_EXPECTED_ARCH (a cross toolchain file, or the native
// processor); without it there is nothing to compare against.
TEST(BuildArchTest, ReportsTheConfiguredTargetAndItsAssets) {
#ifndef PORTVANE_EXPECTED_ARCH
  GTEST_SKIP() << "PORTVANE_EXPECTED_ARCH is not set for this build";
#else
  const std::string expected = PORTVANE_EXPECTED_ARCH;
  ASSERT_EQ(BuildArch(), expected);
  auto assets = RealmAssetCandidates(BuildArch());
  ASSERT_TRUE(assets.has_value()) << assets.error().text();
  // Shown in the test log, so a cross build run under an emulator documents
  // what the binary would download.
  std::cout << "build arch " << BuildArch() << ":";
  for (const auto& a : *assets) std::cout << " " << a;
  std::cout << "\n";

  const ArchCase* want = nullptr;
  for (const auto& c : kArchCases) {
    if (expected == c.arch) want = &c;
  }
  ASSERT_NE(want, nullptr) << "no release assets known for " << expected;
  EXPECT_EQ(*assets, want->assets);
#endif
}

}  // namespace
}  // namespace portvane::realm
