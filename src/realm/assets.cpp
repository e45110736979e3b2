// The release assets of realm for each processor family this tool is built for.
#include "realm/assets.h"

#include <array>

#include <fmt/format.h>

namespace portvane::realm {

namespace {

struct ArchAssets {
  std::string_view arch;
  std::vector<std::string_view> assets;
};

// The project publishes one glibc and one musl build per family (two ABI
// spellings on 32-bit ARM); the glibc builds come first because they are
// what most hosts run.
const std::array<ArchAssets, 3>& assetTable() {
  static const std::array<ArchAssets, 3> table = {{
      {"amd64",
       {"realm-x86_64-unknown-linux-gnu.tar.gz", "realm-x86_64-unknown-linux-musl.tar.gz"}},
      {"arm64",
       {"realm-aarch64-unknown-linux-gnu.tar.gz", "realm-aarch64-unknown-linux-musl.tar.gz"}},
      {"armv7",
       {"realm-armv7-unknown-linux-gnueabihf.tar.gz", "realm-arm-unknown-linux-gnueabihf.tar.gz",
        "realm-armv7-unknown-linux-musleabihf.tar.gz",
        "realm-arm-unknown-linux-musleabihf.tar.gz"}},
  }};
  return table;
}

}  // namespace

std::string_view BuildArch() {
  // Fixed by the compiler's target, not by the host we happen to run on: the
  // asset has to match the instruction set of this very binary's build.
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "armv7";
#elif defined(__i386__)
  return "386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

util::Result<std::vector<std::string>> RealmAssetCandidates(std::string_view arch) {
  for (const auto& entry : assetTable()) {
    if (entry.arch == arch) {
      return std::vector<std::string>(entry.assets.begin(), entry.assets.end());
    }
  }
  return util::Fail(fmt::format("不支持的 CPU 架构：{}", arch));
}

}  // namespace portvane::realm
