// The uninstall command.
#pragma once

#include "util/context.h"
#include "util/error.h"
#include "util/io.h"

namespace portvane::cli {

// Stops, disables and removes the service, then asks about each file.
util::Result<> cmdUninstall(const util::Context& ctx, util::Reader& in, util::Writer& out);

}  // namespace portvane::cli
