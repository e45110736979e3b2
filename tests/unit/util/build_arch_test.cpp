// The processor family compiled into the tool matches the target the build
// was configured for, so a cross-built binary on an ARM relay downloads the
// realm assets of its own instruction set. The build names the expected
// family in PORTVANE_EXPECTED_ARCH (a cross toolchain file, or the native
// processor); without it there is nothing to compare against.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "util/arch.h"

namespace portvane::util {
namespace {

TEST(BuildArchTest, ReportsTheConfiguredTargetAndItsAssets) {
#ifndef PORTVANE_EXPECTED_ARCH
  GTEST_SKIP() << "PORTVANE_EXPECTED_ARCH is not set for this build";
#else
  struct Case {
    const char* arch;
    std::vector<std::string> assets;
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
  const std::string expected = PORTVANE_EXPECTED_ARCH;
  ASSERT_EQ(BuildArch(), expected);

  auto assets = RealmAssetCandidates(BuildArch());
  ASSERT_TRUE(assets.has_value()) << assets.error().text();
  // Shown in the test log, so a cross build run under an emulator documents
  // what the binary would download.
  std::cout << "build arch " << BuildArch() << ":";
  for (const auto& a : *assets) std::cout << " " << a;
  std::cout << "\n";

  const Case* want = nullptr;
  for (const auto& c : kCases) {
    if (expected == c.arch) want = &c;
  }
  ASSERT_NE(want, nullptr) << "no release assets known for " << expected;
  EXPECT_EQ(*assets, want->assets);
#endif
}

}  // namespace
}  // namespace portvane::util
