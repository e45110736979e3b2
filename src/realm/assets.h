// The release assets of realm for a processor family.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace portvane::realm {

// The processor family this build is for: "amd64", "arm64", "armv7" (or the
// compiler's own name for anything else).
std::string_view BuildArch();

// Asset names in order of trial, or "不支持的 CPU 架构：%s".
util::Result<std::vector<std::string>> RealmAssetCandidates(std::string_view arch);

}  // namespace portvane::realm
