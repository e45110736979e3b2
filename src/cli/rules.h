// The commands that change rules: add, del, edit, enable and disable.
#pragma once

#include "cli/words.h"
#include "util/context.h"
#include "util/error.h"
#include "util/io.h"

namespace portvane::cli {

util::Result<> cmdAdd(const util::Context& ctx, Words args, util::Writer& out);
util::Result<> cmdDel(const util::Context& ctx, Words args, util::Writer& out);
// Prompts for the new values on `in` without holding the store lock, then
// applies them under the lock only if the rule is still as it was shown.
util::Result<> cmdEdit(const util::Context& ctx, Words args, util::Reader& in, util::Writer& out);
util::Result<> cmdSetEnabled(const util::Context& ctx, Words args, bool enable, util::Writer& out);

}  // namespace portvane::cli
