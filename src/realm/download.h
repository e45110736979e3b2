// Download, extraction and installation of the pinned realm release.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/io.h"

namespace portvane::realm {

inline constexpr std::string_view kRealmVersion = "v2.9.4";
inline std::string_view RealmVersion() { return kRealmVersion; }

// PORTVANE_REALM_RELEASE_BASE when set, else the base fixed at build time.
std::string RealmReleaseBase();

// True when something other than a directory exists at RealmBin.
bool RealmExists();

// Tries the build's release assets in order until one installs, then checks
// that the installed realm runs. `progress`, when not null, receives a
// one-line progress display (only used when it is a terminal).
util::Result<> InstallOrUpdateRealm(util::Writer* progress = nullptr);

}  // namespace portvane::realm
