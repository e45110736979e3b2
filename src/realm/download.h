// Download, extraction and installation of the pinned realm release.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/io.h"
#include "util/paths.h"
#include "util/runner.h"

namespace portvane::realm {

inline constexpr std::string_view kRealmVersion = "v2.9.4";
inline std::string_view RealmVersion() { return kRealmVersion; }

// The paths' release base (PORTVANE_REALM_RELEASE_BASE) when set, else the
// base fixed at build time.
std::string RealmReleaseBase(const util::Paths& paths);

// True when something other than a directory exists at `realm_bin`.
bool RealmExists(const std::string& realm_bin);

// Tries the build's release assets in order until one installs, then checks
// that the installed realm runs. `progress`, when not null, receives a
// one-line progress display rewritten with "\r" and erased before the
// return (callers pass it only for a terminal). Fails with
// "不支持的 CPU 架构：%s", "PORTVANE_REALM_RELEASE_BASE 必须是 https 地址：%s",
// "下载 realm %s 失败：%s" or verifyRealm's error.
util::Result<> InstallOrUpdateRealm(const util::Paths& paths, util::Runner& runner,
                                    util::Writer* progress = nullptr);

}  // namespace portvane::realm
