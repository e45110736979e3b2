// The list command and the rule table.
#pragma once

#include "cli/words.h"
#include "config/store.h"
#include "util/context.h"
#include "util/error.h"
#include "util/io.h"

namespace portvane::cli {

// list [--json]: "用法：portvane list [--json]" on an option error.
util::Result<> cmdList(const util::Context& ctx, Words args, util::Writer& out);
// The rules as the aligned table (or "暂无转发规则。") or as JSON; the
// result of writing them.
util::Result<> printRules(bool as_json, util::Writer& out, const config::Config& config);

}  // namespace portvane::cli
