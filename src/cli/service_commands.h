// The commands that act on the realm service as a whole.
#pragma once

#include "cli/words.h"
#include "util/context.h"
#include "util/error.h"
#include "util/io.h"

namespace portvane::cli {

// Never fails: a store that cannot be loaded counts as no rules.
util::Result<> cmdStatus(const util::Context& ctx, util::Writer& out);
util::Result<> cmdRestart(const util::Context& ctx, util::Writer& out);
util::Result<> cmdUpdate(const util::Context& ctx, Words args, util::Writer& out);

}  // namespace portvane::cli
