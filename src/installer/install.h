// The first-time installation flow and the firewall hints.
#pragma once

#include "config/store.h"
#include "util/context.h"
#include "util/error.h"
#include "util/io.h"
#include "util/runner.h"

namespace portvane::installer {

// Root and systemd checks, configuration directory, realm download when
// missing, store, rendering, unit, daemon-reload, enable --now, summary.
util::Result<> Install(const util::Context& ctx, util::Writer& out);

// Prints ufw allow lines for the enabled rules when ufw reports itself active.
void DetectFirewallHints(util::Runner& runner, const config::Config& config, util::Writer& out);

}  // namespace portvane::installer
