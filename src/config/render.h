// realm's TOML configuration, derived whole from the store.
#pragma once

#include <string>

#include "config/store.h"
#include "util/error.h"

namespace portvane::config {

// realm's configuration for the enabled rules (normalising the rules in place).
util::Result<std::string> Render(Config& config);
// Render, then replace `path` atomically with 0644.
util::Result<> RenderToFile(const std::string& path, Config& config);

}  // namespace portvane::config
